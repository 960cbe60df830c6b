// The reactor object handed out by the module: starts and stops the thread
// that runs a ReactorCore. Channels and servers hold the core, not this
// object, so dropping the last reference here stops the reactor for good.
#ifndef FERROX2_SRC_REACTOR_H_
#define FERROX2_SRC_REACTOR_H_

#include <thread>

#include "common/lock.h"
#include "common/smartptr.h"
#include "ferrox2/reactor.h"
#include "reactorcore.h"

namespace ferrox2 {

class Reactor : public net::IReactor {
 public:
  Reactor(int deadSocketCheckInterval, int deadSocketTimeout, int selectTimeout);

  void start() override;
  void stop() override;

  ReactorCore* core() const { return core_.get(); }

  // The core of a reactor made by this module; throws net::RuntimeException
  // for null or a foreign reactor. `action` names the caller's operation.
  static ReactorCore* coreOf(net::IReactor* reactor, const std::string& action);

 private:
  ~Reactor() override;

  Common::SmartPtr<ReactorCore> core_;
  Common::Lock lock_;  // guards thread_ and running_
  std::thread thread_;
  bool running_ = false;
};

}  // namespace ferrox2

#endif  // FERROX2_SRC_REACTOR_H_
