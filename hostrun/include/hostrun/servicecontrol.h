// hostrun::IServiceControl: the runner as the service sees it; the service
// asks it to end the run with an exit code.
#ifndef HOSTRUN_SERVICECONTROL_H_
#define HOSTRUN_SERVICECONTROL_H_

namespace hostrun {

class IService;

class IServiceControl {
 public:
  virtual ~IServiceControl() {}
  // Asks the runner to stop the run and to return exitCode from its run
  // function. May be called from any thread; `service` is not used.
  virtual void stopService(IService* service, int exitCode) = 0;
};

}  // namespace hostrun

#endif  // HOSTRUN_SERVICECONTROL_H_
