// hostrun::ServerApp: runs one service object under systemd or in a console,
// and installs or removes its systemd unit.
//
// The service manager is systemd. A service is registered when
// "<unit dir>/<service name>.service" exists; the unit dir is
// /etc/systemd/system, or $HOSTRUN_UNIT_DIR when that is set. Service names
// are limited to systemd's unit-name characters (letters, digits and
// ":_.\-"); any other name fails as an invalid argument (EINVAL). With the
// default unit dir on a system booted with systemd, systemd is told of every
// change ("systemctl daemon-reload"), an installed unit is enabled and a
// removed one disabled first; a failing systemctl fails the step.
//
// Every failed system call is reported with the text of formatLastError,
// naming the step in this platform's words (e.g. "Writing the unit
// /etc/systemd/system/KOBService.service failed with error 13: Permission
// denied"), to the service's reportError and to the standard error stream.
// Short confirmations go to the standard output stream. The library has no
// logger.
//
// One service run and one console run at a time per process. The control
// object handed to initInstance lives as long as the process: it forwards a
// stop request to the run under way, or drops it when there is none.
#ifndef HOSTRUN_SERVERAPP_H_
#define HOSTRUN_SERVERAPP_H_

#include "hostrun/export.h"
#include "hostrun/iservice.h"

namespace hostrun {

class HOSTRUN_EXPORT ServerApp {
 public:
  ServerApp() = delete;

  // Runs the service under systemd (started as a Type=notify unit, so
  // NOTIFY_SOCKET is set): reports the start, calls initInstance, reports
  // running, waits for a stop (SIGTERM, SIGINT, or stopService; SIGHUP is
  // noted and the service goes on), reports the stop, calls exitInstance and
  // reports it stopped. The calling thread handles the service manager's
  // controls while initInstance and exitInstance run on a thread of their
  // own. Blocks until the service has stopped. Started by systemd, the run
  // does not look for its unit: any unit may start it (any directory, any
  // name, systemd-run).
  //
  // Not started by systemd (run from a shell), it registers the unit for
  // manual start when it is not registered yet, and ends with 1, reporting
  // "<name> was not started by systemd (NOTIFY_SOCKET is not set): run
  // `systemctl start <name>` or use --console".
  //
  // Returns the code given to stopService (0 when stopped by the service
  // manager); 1 when the service did not start (initInstance returned false
  // or threw) or the program was not started by systemd; -1 when a service
  // run is already under way (nothing else is done); -2 when, run from a
  // shell, the service is neither registered nor can be registered. service
  // must not be null; a null or empty displayName means the service name.
  static int runService(IService* service, const wchar_t* serviceName, const wchar_t* displayName);

  // Runs the service in the console until Control-C (SIGINT), the console's
  // closing (SIGHUP), SIGTERM or stopService. Control-Break (SIGQUIT) ends
  // the process without exitInstance. Returns the code given to the stop (0
  // for the signals); 1 when initInstance returned false or threw; -1 when a
  // console run is already under way. Blocks until the run ends. The signal
  // handlers stay installed after the run.
  static int runConsole(IService* service);

  // Registers the service for automatic start. 0 installed; -1 the program's
  // own path cannot be read (or named in a unit); -2 the unit dir does not
  // exist or is not writable; -3 the unit cannot be created (also when it
  // exists already).
  static int installService(IService* service, const wchar_t* serviceName,
                            const wchar_t* displayName);

  // Removes the service's registration (a running service is not stopped).
  // 0 removed; -1 the unit dir does not exist or is not writable; -2 the
  // service is not registered; -3 the unit cannot be removed. displayName
  // is not used.
  static int uninstallService(IService* service, const wchar_t* serviceName,
                              const wchar_t* displayName);
};

}  // namespace hostrun

#endif  // HOSTRUN_SERVERAPP_H_
