// The console run of a service object: start it, wait until SIGINT
// (Control-C), SIGHUP (the terminal closed) or SIGTERM arrives or the
// service asks to stop, then stop it.
//
// BlockStopSignals must run on the main thread before any other thread
// exists, so that every thread inherits the blocked mask and the three
// signals reach only the runner's signal thread.
#ifndef KOBSERVICE_SRC_CONSOLERUNNER_H_
#define KOBSERVICE_SRC_CONSOLERUNNER_H_

#include "hostrun/service.h"

namespace console {

void BlockStopSignals();

// Starts the service with a control object that lives as long as the
// process, waits for a stop and stops the service. Returns the exit code
// given to the stop (0 for the signals); 1 when the service did not start.
// A stop asked for during the start takes effect once the start is over; a
// stop asked for after the exit code was read changes nothing.
int RunConsole(hostrun::IService* service);

}  // namespace console

#endif  // KOBSERVICE_SRC_CONSOLERUNNER_H_
