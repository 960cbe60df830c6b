// ControlProxy: the control object a runner hands to initInstance.
//
// One proxy per runner lives as long as the process (never destroyed, so a
// detached thread of the service may still call it while the process ends).
// It forwards stopService to the context of the run under way, holding a
// reference to it for the call, or drops the request when no run is under
// way. Activating it is how a runner claims "one run at a time".
#ifndef HOSTRUN_SRC_CONTROLPROXY_H_
#define HOSTRUN_SRC_CONTROLPROXY_H_

#include <memory>
#include <mutex>

#include "hostrun/iservice.h"

namespace hostrun {

// Context: an IServiceControl, the state of one run.
template <class Context>
class ControlProxy final : public IServiceControl {
 public:
  // The process-lifetime proxy of this runner.
  static ControlProxy& instance() {
    static ControlProxy* const proxy = new ControlProxy();
    return *proxy;
  }

  // Makes context the active one; false (nothing changed) when a run is
  // already under way.
  bool activate(std::shared_ptr<Context> context) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (active_) return false;
    active_ = std::move(context);
    return true;
  }

  // Ends the active run: later requests are dropped.
  void deactivate() {
    std::shared_ptr<Context> ended;
    std::lock_guard<std::mutex> guard(mutex_);
    ended.swap(active_);  // destroyed after the lock is let go
  }

  // The active context, or null.
  std::shared_ptr<Context> active() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return active_;
  }

  void stopService(IService* service, int exitCode) override {
    if (const std::shared_ptr<Context> context = active()) context->stopService(service, exitCode);
  }

 private:
  ControlProxy() = default;

  mutable std::mutex mutex_;
  std::shared_ptr<Context> active_;
};

}  // namespace hostrun

#endif  // HOSTRUN_SRC_CONTROLPROXY_H_
