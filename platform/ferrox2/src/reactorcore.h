// The state and loop of one reactor thread, shared by the reactor group
// that owns it and every channel and server registered with it.
//
// One thread runs the loop. Each pass it adopts new registrations, drops
// closed channels, asks every channel's handler wantWrite and sets the
// channel's epoll interest accordingly (level-triggered), waits at most the
// select time-out, and hands each event to its channel or server. Other
// threads reach the loop only through the registration queue and the
// eventfd that wakes it. The select time-out is a periodic timerfd in the
// epoll set rather than a time-out of each wait, which would arm a timer
// on every sleep.
//
// Read interest: a channel whose handler read no byte of a readable socket
// (and did not find it empty) stops being watched for reading until the
// select time-out has passed, so such a handler never makes the loop spin,
// while a handler that reads anything is offered the rest on the next pass.
// Write interest is handled alike for a handler that wants to write but
// writes nothing.
#ifndef FERROX2_SRC_REACTORCORE_H_
#define FERROX2_SRC_REACTORCORE_H_

#include <atomic>
#include <cstdint>
#include <exception>
#include <utility>
#include <vector>

#include "common/conditionvariable.h"
#include "common/lock.h"
#include "common/refcnt.h"
#include "common/smartptr.h"
#include "common/time.h"
#include "ownedfd.h"
#include "pollable.h"

namespace ferrox2 {

class TcpChannel;
class TcpServer;

class ReactorCore : public Common::IRefCnt {
 public:
  // Times in milliseconds, as net::IModule::createReactor takes them.
  // Throws net::RuntimeException when epoll or the eventfd cannot be made.
  ReactorCore(int deadSocketCheckInterval, int deadSocketTimeout, int selectTimeout);

  int epollFd() const { return epollFd_.get(); }
  int selectTimeout() const { return selectTimeoutMs_; }

  // Queues a channel or server for the loop (any thread) and wakes it.
  // Throws net::RuntimeException once the reactor was released.
  void add(TcpChannel* channel);
  void add(TcpServer* server);
  // Registers an accepted channel at once (reactor thread only).
  void addAccepted(TcpChannel* channel);
  // Queues a channel accepted by another loop of the group, as add does,
  // while this loop is to run it: from the claim of a run (waitUntilIdle)
  // until its tear-down takes what is queued. Returns false otherwise (the
  // loop is stopping, stopped or released), and the accepting loop ends the
  // channel itself: a loop that has ended adopts nothing until it starts
  // again, so the channel would be ended by nobody.
  bool handOver(TcpChannel* channel);
  // The channels and servers queued or registered and not yet dropped: the
  // measure by which the group spreads new channels. Read from any thread.
  std::size_t load() const { return load_.load(std::memory_order_relaxed); }

  // Wakes the loop from another thread; does nothing on the reactor thread.
  void wake();
  bool onReactorThread() const;

  // The loop; returns after requestStop, having ended every channel.
  void run();
  void requestStop();
  // Blocks until no thread runs the loop (a stopped one may still be
  // ending), then claims the loop for a new run.
  void waitUntilIdle();
  // The number of runs claimed so far; with waitForRunToEnd, another thread
  // waits for a run that was going without waiting for a later one.
  uint64_t runsClaimed();
  // Blocks until run number `run` (a value of runsClaimed) has ended, its
  // tear-down included.
  void waitForRunToEnd(uint64_t run);
  // Ends what is registered while no thread runs the loop.
  void teardownIdle();
  // The owner is gone: registrations are refused from now on.
  void markReleased();

  // Ends a channel from inside the module: closes it and reports onError
  // (error) or onClose to its handler (reactor thread only).
  void endChannel(TcpChannel* channel, bool error);

  // Runs a callback of `channel`'s handler; an exception is logged and ends
  // the channel with onError. Returns false when the callback threw.
  template <typename Callback>
  bool guard(TcpChannel* channel, const char* what, Callback&& callback) {
    try {
      callback();
      return true;
    } catch (const std::exception& e) {
      callbackFailed(channel, what, e.what());
    } catch (...) {
      callbackFailed(channel, what, "unknown exception");
    }
    return false;
  }

  // Keeps `object` referenced for a grace period before the loop drops it
  // (reactor thread): a caller just handed an uncounted pointer to it (a
  // new channel), or a thread still running in it (a replaced handler), is
  // not left with a dangling pointer.
  void retire(Common::SmartPtr<Common::IRefCnt> object);

  // The time of the current pass.
  Common::Time now() const { return now_; }

 private:
  ~ReactorCore() override = default;

  void callbackFailed(TcpChannel* channel, const char* what, const char* text);
  void pass();
  void adoptPending();
  void prepareChannels(Common::Time& nextDeadline);
  void prepareServers(Common::Time& nextDeadline);
  void checkDeadSockets();
  void releaseRetired(bool all);
  void teardown();
  void drain(int fd);
  // Starts or stops the periodic tick of the select time-out.
  void setTick(bool on);

  const OwnedFd epollFd_;
  const OwnedFd wakeFd_;  // eventfd: other threads wake the loop
  const OwnedFd tickFd_;  // timerfd: ticks every select time-out
  const int64_t deadCheckIntervalUs_;
  const int64_t deadTimeoutUs_;
  const int selectTimeoutMs_;

  // Guarded by lock_.
  Common::Lock lock_;
  Common::ConditionVariable idle_;
  std::vector<Common::SmartPtr<TcpChannel>> pendingChannels_;
  std::vector<Common::SmartPtr<TcpServer>> pendingServers_;
  bool threadActive_ = false;
  uint64_t runs_ = 0;  // see runsClaimed
  bool released_ = false;
  bool adopting_ = false;  // see handOver

  std::atomic<bool> pending_{false};
  std::atomic<bool> stopRequested_{false};
  std::atomic<uint64_t> threadId_{0};
  std::atomic<std::size_t> load_{0};

  // Reactor thread only.
  std::vector<Common::SmartPtr<TcpChannel>> channels_;
  std::vector<Common::SmartPtr<TcpServer>> servers_;
  // See retire; oldest first. Guarded by retiredLock_, as handlers are also
  // retired while no loop runs.
  Common::Lock retiredLock_;
  std::vector<std::pair<Common::Time, Common::SmartPtr<Common::IRefCnt>>> retired_;
  Common::Time now_;
  Common::Time nextDeadCheck_;
};

}  // namespace ferrox2

#endif  // FERROX2_SRC_REACTORCORE_H_
