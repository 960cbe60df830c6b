// hostrun::IService: a service object as the runner sees it. The runner
// starts it with initInstance, stops it with exitInstance (only after a start
// that returned true) and hands it the texts of its own failed system calls.
#ifndef HOSTRUN_SERVICE_H_
#define HOSTRUN_SERVICE_H_

namespace hostrun {

class IServiceControl;

class IService {
 public:
  virtual ~IService() {}
  // Starts the service: true when it runs and the runner is to wait for a
  // stop, false when it does not run. The control object stays valid for
  // the run.
  virtual bool initInstance(IServiceControl* control) = 0;
  // Stops the service.
  virtual void exitInstance() = 0;
  // A failed system call of the runner, as text.
  virtual void reportError(const wchar_t* text) = 0;
};

}  // namespace hostrun

#endif  // HOSTRUN_SERVICE_H_
