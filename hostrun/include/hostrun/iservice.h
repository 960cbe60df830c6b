// The two interfaces between a service object and the runner that hosts it.
//
// The service implements IService: the runner starts it with initInstance,
// stops it with exitInstance and hands it the text of every failed system
// call with reportError. The runner implements IServiceControl, through which
// the service asks to be stopped.
//
// Both have default visibility, so each has one type identity in the
// process. IService is header-only: implementing it needs no hostrun.
// IServiceControl's key function, and so its type information, lives in
// hostrun, its implementer: a library that calls it links hostrun (the
// undefined-behaviour sanitizer's check of such a call refers to the type).
#ifndef HOSTRUN_ISERVICE_H_
#define HOSTRUN_ISERVICE_H_

#include "hostrun/export.h"

namespace hostrun {

class IService;

// Implemented by the runner.
class HOSTRUN_EXPORT IServiceControl {
 public:
  virtual ~IServiceControl();

  // Asks the runner to stop the run and to return exitCode from the run
  // function. May be called from any thread, also after the run has ended
  // (the request is then dropped). The service argument is not used.
  virtual void stopService(IService* service, int exitCode) = 0;
};

// Implemented by the service.
class HOSTRUN_EXPORT IService {
 public:
  virtual ~IService() = default;

  // Starts the service. True when it runs and the runner is to wait for a
  // stop; false when it does not run. `control` stays valid for the life of
  // the process; requests made through it after the run are dropped.
  virtual bool initInstance(IServiceControl* control) = 0;

  // Stops the service; called only after initInstance returned true.
  virtual void exitInstance() = 0;

  // The runner reports a failed system call with the text of
  // formatLastError (hostrun/lasterror.h). The text is valid for the call.
  virtual void reportError(const wchar_t* text) = 0;
};

}  // namespace hostrun

#endif  // HOSTRUN_ISERVICE_H_
