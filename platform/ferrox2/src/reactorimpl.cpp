// Starting and stopping the reactor threads.
#include "reactorimpl.h"

#include "socketutil.h"

namespace ferrox2 {

Reactor::Reactor(int deadSocketCheckInterval, int deadSocketTimeout, int selectTimeout,
                 std::size_t threads)
    : group_(new ReactorGroup(deadSocketCheckInterval, deadSocketTimeout, selectTimeout, threads)) {
}

Reactor::~Reactor() {
  // The threads end first; markReleased then refuses registrations and tears down anything still
  // queued.
  group_->stop();
  group_->markReleased();
}

// dynamic_cast yields null for a null pointer and for a reactor of another class, so one check
// covers both.
ReactorGroup* Reactor::groupOf(net::IReactor* reactor, const std::string& action) {
  Reactor* own = dynamic_cast<Reactor*>(reactor);
  if (own == nullptr) throwRuntime(action + ": the reactor was not made by this module");
  return own->group();
}

void Reactor::start() { group_->start(); }

void Reactor::stop() { group_->stop(); }

}  // namespace ferrox2
