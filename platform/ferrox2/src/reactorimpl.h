// The reactor object handed out by the module: starts and stops the group
// of reactor threads behind it. Channels and servers hold their loop (and
// servers the group), not this object, so dropping the last reference here
// stops the reactor for good.
#ifndef FERROX2_SRC_REACTORIMPL_H_
#define FERROX2_SRC_REACTORIMPL_H_

#include <string>

#include "common/smartptr.h"
#include "ferrox2/reactor.h"
#include "reactorgroup.h"

namespace ferrox2 {

class Reactor : public net::IReactor {
 public:
  // `threads` bounds the reactor threads (see ReactorGroup).
  Reactor(int deadSocketCheckInterval, int deadSocketTimeout, int selectTimeout,
          std::size_t threads = ReactorGroup::defaultThreads());

  void start() override;
  void stop() override;

  ReactorGroup* group() const { return group_.get(); }

  // The group of a reactor made by this module; throws
  // net::RuntimeException for null or a foreign reactor. `action` names the
  // caller's operation.
  static ReactorGroup* groupOf(net::IReactor* reactor, const std::string& action);

 private:
  ~Reactor() override;

  Common::SmartPtr<ReactorGroup> group_;
};

}  // namespace ferrox2

#endif  // FERROX2_SRC_REACTORIMPL_H_
