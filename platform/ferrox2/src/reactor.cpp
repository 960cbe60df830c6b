// Starting and stopping the reactor thread.
#include "reactor.h"

#include <utility>

#include "socketutil.h"

namespace ferrox2 {

Reactor::Reactor(int deadSocketCheckInterval, int deadSocketTimeout, int selectTimeout)
    : core_(new ReactorCore(deadSocketCheckInterval, deadSocketTimeout, selectTimeout)) {}

// stop runs before markReleased, so any thread is joined (or detached) before the core refuses
// registrations; markReleased then tears down what is queued if no thread remains active.
Reactor::~Reactor() {
  stop();
  core_->markReleased();
}

ReactorCore* Reactor::coreOf(net::IReactor* reactor, const std::string& action) {
  Reactor* own = dynamic_cast<Reactor*>(reactor);
  if (own == nullptr) throwRuntime(action + ": the reactor was not made by this module");
  return own->core();
}

// The old thread is joined outside lock_, so other callers of start or stop do not wait for the
// join; running_ is checked again after relocking because another start may have won meanwhile.
void Reactor::start() {
  std::thread previous;
  {
    Common::ScopedLock hold(lock_);
    if (running_) return;
    if (core_->onReactorThread()) throwRuntime("A reactor cannot be restarted from its own thread");
    previous = std::move(thread_);
  }
  if (previous.joinable()) previous.join();
  Common::ScopedLock hold(lock_);
  if (running_) return;
  // Waits for a run stopped from its own thread to finish its tear-down, then claims the core for
  // this run.
  core_->waitUntilIdle();
  // The thread holds its own reference, so the core outlives this object if the thread is
  // detached.
  Common::SmartPtr<ReactorCore> core = core_;
  thread_ = std::thread([core] { core->run(); });
  running_ = true;
}

void Reactor::stop() {
  std::thread thread;
  {
    Common::ScopedLock hold(lock_);
    if (running_) {
      running_ = false;
      core_->requestStop();
      thread = std::move(thread_);
    }
  }
  // No thread to end (never started, or already stopped): whatever is queued is ended here.
  if (!thread.joinable()) {
    core_->teardownIdle();
    return;
  }
  // A thread cannot join itself, so it is detached instead.
  if (thread.get_id() == std::this_thread::get_id()) {
    // Called from a callback: the loop ends after it and cleans up itself.
    thread.detach();
  } else {
    thread.join();
  }
}

}  // namespace ferrox2
