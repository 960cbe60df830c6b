// The signals the runners catch and what each one means to them.
//
// A caught signal's handler only writes the signal's number to a pipe; one
// watcher thread, started with the first handler and kept for the life of
// the process, reads it and acts:
//   SIGINT   the stop control of a service run whose control handler is
//            registered (as SIGTERM); otherwise Control-C: the console
//            event, stopping a console run with 0;
//   SIGHUP   a service run whose control handler is registered goes on, with
//            a line on the standard output (under systemd, in the journal);
//            otherwise the console's closing: the console event, stopping a
//            console run with 0;
//   SIGQUIT  Control-Break: the console event, which no handler takes, so
//            the signal's default action follows (no exitInstance);
//   SIGTERM  the stop control of a service run whose control handler is
//            registered; otherwise the stop of a console run with 0;
//            otherwise the signal's default action.
// Handlers are never removed.
#ifndef HOSTRUN_SRC_SIGNALS_H_
#define HOSTRUN_SRC_SIGNALS_H_

namespace hostrun {

// Catches SIGINT, SIGHUP, SIGQUIT and SIGTERM. False with errno on failure.
bool catchConsoleSignals();

// Catches SIGTERM, SIGINT and SIGHUP. False with errno on failure.
bool catchServiceSignals();

}  // namespace hostrun

#endif  // HOSTRUN_SRC_SIGNALS_H_
