// The loop of one reactor.
#include "reactorcore.h"

#include <errno.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>

#include <log4cxx/logger.h>

#include "common/logfailures.h"
#include "common/platformthread.h"
#include "socketutil.h"
#include "tcpchannel.h"
#include "tcpserver.h"

namespace ferrox2 {

namespace {

const log4cxx::LoggerPtr& logger() {
  static const log4cxx::LoggerPtr instance = log4cxx::Logger::getLogger("ferrox2.Reactor");
  return instance;
}

constexpr int kMaxEvents = 256;
// How long a closed channel or server is kept before the loop drops its
// reference (see retired_).
constexpr int64_t kRetireGraceUs = 1000 * 1000;

// The value stored in threadId_ and compared by onReactorThread.
uint64_t selfId() { return static_cast<uint64_t>(pthread_self()); }

// Marks the tick descriptor in the epoll set (the wake-up descriptor is
// marked by null, sockets by their Pollable).
char kTickTag;

}  // namespace

// Dead-socket checks are off (interval 0) unless both values are positive: 5000 and 30000 give
// checks every 5,000,000 µs that end channels silent for 30,000,000 µs. The select time-out is at
// least 1 ms.
ReactorCore::ReactorCore(int deadSocketCheckInterval, int deadSocketTimeout, int selectTimeout)
    : epollFd_(::epoll_create1(EPOLL_CLOEXEC)),
      wakeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      tickFd_(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)),
      deadCheckIntervalUs_(deadSocketCheckInterval > 0 && deadSocketTimeout > 0
                               ? int64_t(deadSocketCheckInterval) * 1000
                               : 0),
      deadTimeoutUs_(int64_t(deadSocketTimeout) * 1000),
      selectTimeoutMs_(std::max(1, selectTimeout)),
      idle_(lock_) {
  // Kept from the creation calls; an epoll_ctl failure replaces it below.
  int error = errno;
  if (epollFd_.valid() && wakeFd_.valid() && tickFd_.valid()) {
    struct epoll_event wake = {};
    wake.events = EPOLLIN;
    // Null marks the wake descriptor; no Pollable is null, and no Pollable lives at kTickTag's
    // address.
    wake.data.ptr = nullptr;
    struct epoll_event tick = {};
    tick.events = EPOLLIN;
    tick.data.ptr = &kTickTag;
    if (::epoll_ctl(epollFd_.get(), EPOLL_CTL_ADD, wakeFd_.get(), &wake) == 0 &&
        ::epoll_ctl(epollFd_.get(), EPOLL_CTL_ADD, tickFd_.get(), &tick) == 0) {
      return;
    }
    error = errno;
  }
  // The descriptors made so far close with their owners.
  throwRuntime("Unable to create a reactor: " + errorText(error));
}

// The SmartPtr keeps the channel alive until the loop adopts it. load_ counts it at once, so the
// group's choice of loop sees it before adoption. pending_ is set and the loop woken only after
// lock_ is released.
void ReactorCore::add(TcpChannel* channel) {
  {
    Common::ScopedLock hold(lock_);
    if (released_) throwRuntime("The reactor has been released");
    pendingChannels_.push_back(Common::SmartPtr<TcpChannel>(channel));
    load_.fetch_add(1, std::memory_order_relaxed);
  }
  pending_.store(true, std::memory_order_release);
  wake();
}

void ReactorCore::add(TcpServer* server) {
  {
    Common::ScopedLock hold(lock_);
    if (released_) throwRuntime("The reactor has been released");
    pendingServers_.push_back(Common::SmartPtr<TcpServer>(server));
    load_.fetch_add(1, std::memory_order_relaxed);
  }
  pending_.store(true, std::memory_order_release);
  wake();
}

// adopting_ is true from waitUntilIdle until teardownIdle, so a channel queued here is always
// taken by either adoptPending or a tear-down.
bool ReactorCore::handOver(TcpChannel* channel) {
  {
    Common::ScopedLock hold(lock_);
    if (!adopting_ || released_) return false;
    pendingChannels_.push_back(Common::SmartPtr<TcpChannel>(channel));
    load_.fetch_add(1, std::memory_order_relaxed);
  }
  pending_.store(true, std::memory_order_release);
  wake();
  return true;
}

// Only the reactor thread calls this. It goes straight into channels_, skipping the queue, while
// the event loop runs; pass tolerates this.
void ReactorCore::addAccepted(TcpChannel* channel) {
  channel->registerWithReactor(now_);
  channels_.push_back(Common::SmartPtr<TcpChannel>(channel));
  load_.fetch_add(1, std::memory_order_relaxed);
}

bool ReactorCore::onReactorThread() const {
  return threadId_.load(std::memory_order_acquire) == selfId();
}

// The loop only blocks in epoll_wait on its own thread, and it checks pending_ before its next
// wait, so no write is needed there.
void ReactorCore::wake() {
  if (onReactorThread()) return;
  uint64_t one = 1;
  ssize_t written;
  do {
    written = ::write(wakeFd_.get(), &one, sizeof(one));
  } while (written < 0 && errno == EINTR);
  // EAGAIN means the counter is saturated: the loop is woken anyway.
}

// Both descriptors are level-triggered in the epoll set; without this read one would stay ready
// and every wait would return at once. Non-blocking, so an empty descriptor returns EAGAIN.
void ReactorCore::drain(int fd) {
  uint64_t count;
  while (::read(fd, &count, sizeof(count)) < 0 && errno == EINTR) {
  }
}

// 1500 ms gives an interval of 1 s and 500,000,000 ns, with the first expiry one interval from
// now; the zeroed struct disarms the timer.
void ReactorCore::setTick(bool on) {
  struct itimerspec period = {};
  if (on) {
    period.it_interval.tv_sec = selectTimeoutMs_ / 1000;
    period.it_interval.tv_nsec = long(selectTimeoutMs_ % 1000) * 1000000;
    period.it_value = period.it_interval;
  }
  (void)::timerfd_settime(tickFd_.get(), 0, &period, nullptr);
}

void ReactorCore::requestStop() {
  stopRequested_.store(true, std::memory_order_release);
  wake();
}

// threadActive_ is set before the thread exists, so a later waitUntilIdle or markReleased already
// sees the loop as taken.
void ReactorCore::waitUntilIdle() {
  Common::ScopedLock hold(lock_);
  while (threadActive_) idle_.Wait();
  threadActive_ = true;  // the caller starts the next run
  ++runs_;
  adopting_ = true;
  stopRequested_.store(false, std::memory_order_release);
}

uint64_t ReactorCore::runsClaimed() {
  Common::ScopedLock hold(lock_);
  return runs_;
}

// Returns once runs_ has moved on, so a run claimed later is not waited for.
void ReactorCore::waitForRunToEnd(uint64_t run) {
  Common::ScopedLock hold(lock_);
  while (threadActive_ && runs_ == run) idle_.Wait();
}

// With a thread active, run sees released_ at its end and calls teardownIdle itself.
void ReactorCore::markReleased() {
  bool active;
  {
    Common::ScopedLock hold(lock_);
    released_ = true;
    active = threadActive_;
  }
  if (!active) teardownIdle();
}

// Queued entries are taken under lock_, but ended without it held, so handler callbacks do not run
// inside lock_.
void ReactorCore::teardownIdle() {
  std::vector<Common::SmartPtr<TcpChannel>> channels;
  std::vector<Common::SmartPtr<TcpServer>> servers;
  {
    Common::ScopedLock hold(lock_);
    adopting_ = false;
    channels.swap(pendingChannels_);
    servers.swap(pendingServers_);
  }
  for (auto& channel : channels) {
    endChannel(channel, false);
    channel->retireHandlers();
  }
  for (auto& server : servers) {
    server->close();
    server->releaseAcceptor();
  }
  load_.fetch_sub(channels.size() + servers.size(), std::memory_order_relaxed);
}

// threadId_ is set first so wake skips the eventfd from here on. now_ and nextDeadCheck_ must hold
// the time before the first pass reads them.
void ReactorCore::run() {
  threadId_.store(selfId(), std::memory_order_release);
  Common::PlatformThread::SetName("ferrox2.Reactor");
  LOG4CXX_DEBUG(logger(), "reactor started");
  now_ = Common::Time::Now();
  nextDeadCheck_ = now_ + deadCheckIntervalUs_;
  setTick(true);
  while (!stopRequested_.load(std::memory_order_acquire)) pass();
  setTick(false);
  teardown();
  LOG4CXX_DEBUG(logger(), "reactor stopped");
  // Cleared before threadActive_, so calls from here on go through the eventfd again.
  threadId_.store(0, std::memory_order_release);
  bool released;
  {
    Common::ScopedLock hold(lock_);
    threadActive_ = false;
    released = released_;
    // Wakes both waitUntilIdle and waitForRunToEnd.
    idle_.Broadcast();
  }
  // Whatever was queued during the tear-down has no loop left to run it.
  if (released) teardownIdle();
}

// The plain load skips the write on most passes. The flag is cleared before adoptPending swaps the
// queues, so a registration queued after the exchange sets it again and is adopted on the next
// pass.
void ReactorCore::pass() {
  // now_ is the time the previous wait ended.
  if (pending_.load(std::memory_order_acquire) &&
      pending_.exchange(false, std::memory_order_acq_rel)) {
    adoptPending();
  }
  // The periodic tick ends a wait after the select time-out at the latest;
  // only an earlier deadline (a stall expiring, a dead-socket check) needs
  // a time-out of the wait itself.
  const Common::Time tickBound = now_ + int64_t(selectTimeoutMs_) * 1000;
  Common::Time deadline = tickBound;
  prepareChannels(deadline);
  prepareServers(deadline);
  if (deadCheckIntervalUs_ > 0) {
    if (now_ >= nextDeadCheck_) {
      checkDeadSockets();
      nextDeadCheck_ = now_ + deadCheckIntervalUs_;
    }
    deadline = std::min<int64_t>(deadline, nextDeadCheck_);
  }
  releaseRetired(false);

  int timeout = -1;
  // Rounded up so the wait does not end just before the deadline and spin: 2500 µs gives 3 ms; a
  // deadline already passed gives 0. Otherwise -1 leaves ending the wait to the tick.
  if (deadline < tickBound)
    timeout = static_cast<int>((std::max<int64_t>(0, deadline - now_) + 999) / 1000);
  struct epoll_event events[kMaxEvents];
  int count = ::epoll_wait(epollFd_.get(), events, kMaxEvents, timeout);
  // now_ is left as it was, and the next pass runs with the old time.
  if (count < 0) {
    if (errno != EINTR) LOG4CXX_ERROR(logger(), "epoll_wait failed: " << errorText(errno));
    return;
  }
  now_ = Common::Time::Now();
  for (int i = 0; i < count; ++i) {
    void* target = events[i].data.ptr;
    if (target == nullptr) {
      drain(wakeFd_.get());
    } else if (target == &kTickTag) {
      drain(tickFd_.get());
    } else {
      // Every registered object is held by channels_ or servers_, which
      // change only at the start of a pass (accepted channels are added).
      static_cast<Pollable*>(target)->onPollEvents(*this, events[i].events);
    }
  }
}

// load_ was counted when these were queued.
void ReactorCore::adoptPending() {
  std::vector<Common::SmartPtr<TcpChannel>> channels;
  std::vector<Common::SmartPtr<TcpServer>> servers;
  {
    Common::ScopedLock hold(lock_);
    channels.swap(pendingChannels_);
    servers.swap(pendingServers_);
  }
  for (auto& channel : channels) {
    channel->registerWithReactor(now_);
    channels_.push_back(std::move(channel));
  }
  for (auto& server : servers) {
    server->registerWithReactor();
    servers_.push_back(std::move(server));
  }
}

// Removal swaps in the last element and does not advance i, so the moved element is checked too:
// with [A,B,C] and A closed, the vector becomes [C,B] and index 0 is examined again. Order is not
// kept. prepare may close the channel, hence the second isClosed.
void ReactorCore::prepareChannels(Common::Time& deadline) {
  for (std::size_t i = 0; i < channels_.size();) {
    TcpChannel* channel = channels_[i].get();
    if (!channel->isClosed()) channel->prepare(*this, deadline);
    if (!channel->isClosed()) {
      ++i;
      continue;
    }
    channel->retireHandlers();
    retire(channels_[i]);
    if (i + 1 != channels_.size()) channels_[i] = std::move(channels_.back());
    channels_.pop_back();
    load_.fetch_sub(1, std::memory_order_relaxed);
  }
}

// A server closed during prepare stays until the next pass.
void ReactorCore::prepareServers(Common::Time& deadline) {
  for (std::size_t i = 0; i < servers_.size();) {
    TcpServer* server = servers_[i].get();
    if (!server->isClosed()) {
      server->prepare(*this, deadline);
      ++i;
      continue;
    }
    server->releaseAcceptor();
    retire(servers_[i]);
    if (i + 1 != servers_.size()) servers_[i] = std::move(servers_.back());
    servers_.pop_back();
    load_.fetch_sub(1, std::memory_order_relaxed);
  }
}

// With a 30,000,000 µs time-out, a channel whose last activity was 31 s ago ends with onError; the
// next prepareChannels drops it because it is closed.
void ReactorCore::checkDeadSockets() {
  for (auto& channel : channels_) {
    if (channel->isClosed() || now_ - channel->lastActivity() <= deadTimeoutUs_) continue;
    LOG4CXX_INFO(logger(), "closing dead socket " << channel->getDescription()
                                                  << ": nothing received for "
                                                  << deadTimeoutUs_ / 1000 << " ms");
    endChannel(channel, true);
  }
}

// Stamped with Time::Now, not now_, because handlers are also retired while no loop runs and now_
// is not kept current.
void ReactorCore::retire(Common::SmartPtr<Common::IRefCnt> object) {
  Common::Time now = Common::Time::Now();
  Common::ScopedLock hold(retiredLock_);
  retired_.emplace_back(now, std::move(object));
}

// Entries are oldest first, so the scan stops at the first one younger than the grace: with
// entries 1.5 s and 0.2 s old, only the first is dropped. all drops every entry whatever its age.
void ReactorCore::releaseRetired(bool all) {
  std::vector<std::pair<Common::Time, Common::SmartPtr<Common::IRefCnt>>> expired;
  {
    Common::ScopedLock hold(retiredLock_);
    auto keep = retired_.begin();
    if (all) {
      keep = retired_.end();
    } else {
      while (keep != retired_.end() && now_ - keep->first >= kRetireGraceUs) ++keep;
    }
    expired.assign(std::make_move_iterator(retired_.begin()), std::make_move_iterator(keep));
    retired_.erase(retired_.begin(), keep);
  }
  // Dropped outside the lock: a destructor may call into the module.
}

// A null handler from end means no one is to be told; then nothing is logged or called.
void ReactorCore::endChannel(TcpChannel* channel, bool error) {
  Common::SmartPtr<net::IChannelHandler> handler = channel->end();
  if (!handler) return;
  LOG4CXX_DEBUG(logger(), (error ? "channel failed: " : "channel closed by peer: ")
                              << channel->getDescription());
  // An exception from the handler is logged, not passed on; the second function gets null when
  // there is no text to log.
  Common::logFailures(
      [&] {
        if (error) {
          handler->onError();
        } else {
          handler->onClose();
        }
      },
      [&](const char* failure) {
        if (failure)
          LOG4CXX_ERROR(logger(), "handler of " << channel->getDescription() << " threw in "
                                                << (error ? "onError: " : "onClose: ") << failure);
        else
          LOG4CXX_ERROR(logger(), "handler of " << channel->getDescription() << " threw in "
                                                << (error ? "onError" : "onClose"));
      });
}

// The failure path of guard: the channel is ended with onError.
void ReactorCore::callbackFailed(TcpChannel* channel, const char* what, const char* text) {
  LOG4CXX_ERROR(logger(), "handler of " << channel->getDescription() << " threw in " << what << ": "
                                        << text << "; closing the channel");
  endChannel(channel, true);
}

// teardownIdle runs first: it clears adopting_, so handOver is refused from here on, and ends what
// was queued. releaseRetired(true) ignores the grace because no later pass will drop these.
void ReactorCore::teardown() {
  teardownIdle();
  for (auto& channel : channels_) {
    endChannel(channel, false);
    channel->retireHandlers();
  }
  for (auto& server : servers_) {
    server->close();
    server->releaseAcceptor();
  }
  load_.fetch_sub(channels_.size() + servers_.size(), std::memory_order_relaxed);
  channels_.clear();
  servers_.clear();
  releaseRetired(true);
}

}  // namespace ferrox2
