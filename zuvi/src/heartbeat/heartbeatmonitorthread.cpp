// ZUVI::HeartbeatMonitorThread: the queue of monitors sorted by due time,
// the heartbeats under way, and the thread that sends them and reports
// their outcomes.
#include "heartbeat/heartbeatmonitorthread.h"

#include <log4cxx/logger.h>

#include <algorithm>
#include <cstdint>

#include "common/time.h"
#include "zuvi/config.h"
#include "zuvi/exception.h"

namespace ZUVI {

namespace {

const log4cxx::LoggerPtr& logger() {
  static const log4cxx::LoggerPtr instance =
      log4cxx::Logger::getLogger("ZUVI.Core.HeartbeatMonitorThread");
  return instance;
}

bool dueEarlier(const Common::SmartPtr<HeartbeatMonitor>& a,
                const Common::SmartPtr<HeartbeatMonitor>& b) {
  return a->getDue() < b->getDue();
}

std::int64_t dueAfter(std::int64_t now, int pollDelay) {
  return now + static_cast<std::int64_t>(pollDelay) * 1000;
}

}  // namespace

HeartbeatMonitorThread::HeartbeatMonitorThread(IConfig* configuration)
    : handle(nullptr), config(configuration), condition(lock), keepRunning(false), running(false) {}

HeartbeatMonitorThread::~HeartbeatMonitorThread() = default;

void HeartbeatMonitorThread::insertSorted(HeartbeatMonitor* monitor) {
  Common::SmartPtr<HeartbeatMonitor> held(monitor);
  monitors.insert(std::upper_bound(monitors.begin(), monitors.end(), held, dueEarlier), held);
}

void HeartbeatMonitorThread::sortQueue() {
  std::stable_sort(monitors.begin(), monitors.end(), dueEarlier);
}

HeartbeatMonitor* HeartbeatMonitorThread::addMonitor(IObject* object, IRemoteObject* remoteObject,
                                                     IHeartbeatMonitorCallback* callback,
                                                     void* payload, int pollDelay) {
  LOG4CXX_TRACE(logger(), "addMonitor");
  if (object == nullptr) {
    throw InvalidUseException(
        "HeartbeatMonitorThread::addMonitor: argument 'object' cannot be null", true);
  }
  if (remoteObject == nullptr) {
    throw InvalidUseException(
        "HeartbeatMonitorThread::addMonitor: argument 'remoteObject' cannot be null", true);
  }
  if (callback == nullptr) {
    throw InvalidUseException("HeartbeatMonitorThread::addMonitor: argument 'hmcb' cannot be null",
                              true);
  }
  if (pollDelay == -1) pollDelay = config->getHeartbeatPollDelay();
  const int invokeTimeout = config->getHeartbeatInvokeTimeout();

  HeartbeatMonitor* monitor =
      new HeartbeatMonitor(this, object, remoteObject, callback, payload, pollDelay, invokeTimeout);
  Common::SmartPtr<HeartbeatMonitor> held(monitor);  // until the queue has it
  monitor->setDue(dueAfter(Common::Time::Now(), pollDelay));
  Common::ScopedLock guard(lock);
  monitors.push_back(held);
  sortQueue();
  condition.Broadcast();
  return monitor;
}

void HeartbeatMonitorThread::remove(HeartbeatMonitor* monitor) {
  LOG4CXX_TRACE(logger(), "remove");
  Common::SmartPtr<HeartbeatMonitor> removed;  // released after the lock
  Replies dropped;                             // likewise
  Common::ScopedLock guard(lock);
  auto found = std::find_if(monitors.begin(), monitors.end(),
                            [monitor](const auto& queued) { return queued.get() == monitor; });
  if (found != monitors.end()) {
    removed = *found;
    monitors.erase(found);
  }
  for (auto it = awaiting.begin(); it != awaiting.end();) {
    if ((*it)->monitor() == monitor) {
      dropped.push_back(*it);
      it = awaiting.erase(it);
    } else {
      ++it;
    }
  }
  condition.Broadcast();
}

void HeartbeatMonitorThread::settled(HeartbeatReply* reply) {
  Common::ScopedLock guard(lock);
  if (!keepRunning) return;
  answered.emplace_back(reply);
  condition.Broadcast();
}

int HeartbeatMonitorThread::defaultInvokeTimeout() const { return config->getInvocationTimeout(); }

bool HeartbeatMonitorThread::takeAwaiting(HeartbeatReply* reply) {
  auto found = std::find_if(awaiting.begin(), awaiting.end(),
                            [reply](const auto& sent) { return sent.get() == reply; });
  if (found == awaiting.end()) return false;
  awaiting.erase(found);
  return true;
}

void HeartbeatMonitorThread::finish(HeartbeatReply* reply) {
  HeartbeatMonitor* monitor = reply->monitor();
  bool again;
  {
    Common::ScopedUnlock unlocked(lock);
    again = monitor->finish(*reply);
  }
  if (keepRunning && again) {
    monitor->setDue(dueAfter(Common::Time::Now(), monitor->getPollDelay()));
    insertSorted(monitor);
  }
}

std::int64_t HeartbeatMonitorThread::nextWake() const {
  std::int64_t wake = monitors.empty() ? 0 : monitors.front()->getDue();
  for (const auto& sent : awaiting)
    if (wake == 0 || sent->deadline() < wake) wake = sent->deadline();
  return wake;
}

void HeartbeatMonitorThread::startMonitoring() {
  LOG4CXX_TRACE(logger(), "startMonitoring()");
  Common::ScopedLock guard(lock);
  if (handle != nullptr) return;
  keepRunning = true;
  if (!Common::PlatformThread::Create(0, *this, &handle)) {
    keepRunning = false;
    handle = nullptr;
    throw InternalException("unable to start the heartbeat monitor thread", true);
  }
  const std::int64_t now = Common::Time::Now();
  for (auto& monitor : monitors) monitor->setDue(dueAfter(now, monitor->getPollDelay()));
  sortQueue();
  while (!running) condition.Wait();
}

void HeartbeatMonitorThread::stopMonitoring(bool flag) {
  LOG4CXX_TRACE(logger(), "stopMonitoring(" << (flag ? "True" : "False") << ")");
  Common::PlatformThreadHandle stopped = nullptr;
  {
    Common::ScopedLock guard(lock);
    if (handle != nullptr) {
      keepRunning = false;
      condition.Broadcast();
      if (Common::PlatformThread::IsCurrent(handle)) {
        // A callback stops its own thread (it shuts its core down): the
        // thread cannot wait for itself. It leaves once the callback
        // returns, holding this object until then.
        leaving = this;
      } else {
        while (running) condition.Wait();
        stopped = handle;
        handle = nullptr;
      }
    }
  }
  if (!Common::PlatformThread::Join(stopped)) {
    LOG4CXX_ERROR(logger(), "stopMonitoring: unable to join the heartbeat monitor thread");
  }

  // Released after the lock; no callback is called. A heartbeat under way
  // is withdrawn and its monitor left idle, no longer driven.
  Queue dropped;
  Replies underWay;
  Replies settledReplies;
  {
    Common::ScopedLock guard(lock);
    dropped.swap(monitors);
    underWay.swap(awaiting);
    settledReplies.swap(answered);
  }
  for (const auto& reply : underWay) {
    reply->withdraw();
    reply->monitor()->detach(*reply);
  }
  for (const auto& reply : settledReplies) reply->monitor()->detach(*reply);
}

void HeartbeatMonitorThread::ThreadMain() {
  // Set when a callback stopped this thread; may hold the last reference to
  // this object, so it goes last, after the lock is let go.
  Common::SmartPtr<HeartbeatMonitorThread> last;
  Common::PlatformThread::SetName("Core.HeartbeatMonitor");
  // What one turn took out of the lists; released without the lock.
  Common::SmartPtr<HeartbeatMonitor> current;
  Common::SmartPtr<HeartbeatReply> reply;
  const auto releaseUnlocked = [&] {
    Common::ScopedUnlock unlocked(lock);
    current = nullptr;
    reply = nullptr;
  };
  lock.Acquire();
  running = true;
  condition.Broadcast();
  LOG4CXX_TRACE(logger(), "enter ThreadMain");
  while (keepRunning) {
    // An outcome that came: the callback, then the next heartbeat is due.
    if (!answered.empty()) {
      reply = answered.front();
      answered.erase(answered.begin());
      if (takeAwaiting(reply.get())) finish(reply.get());
      releaseUnlocked();
      continue;
    }
    // A heartbeat unanswered at its deadline is withdrawn and fails, unless
    // its outcome came just now (then that outcome is reported here, and
    // its hand-back finds nothing under way).
    const std::int64_t now = Common::Time::Now();
    auto expired = std::find_if(awaiting.begin(), awaiting.end(),
                                [now](const auto& sent) { return sent->deadline() <= now; });
    if (expired != awaiting.end()) {
      reply = *expired;
      awaiting.erase(expired);
      {
        Common::ScopedUnlock unlocked(lock);
        reply->expire();
      }
      finish(reply.get());
      releaseUnlocked();
      continue;
    }
    // A monitor that is due: its heartbeat is sent, not waited for. It is
    // under way before it is sent, so that its reply finds it.
    if (!monitors.empty() && monitors.front()->getDue() <= now) {
      current = monitors.front();
      monitors.pop_front();
      {
        Common::ScopedUnlock unlocked(lock);
        reply = current->begin();
      }
      if (reply) {
        awaiting.push_back(reply);
        Common::ScopedUnlock unlocked(lock);
        reply->send();
      }
      releaseUnlocked();
      continue;
    }
    const std::int64_t wake = nextWake();
    if (wake == 0)
      condition.Wait();
    else
      condition.WaitForTimeout(Common::Time(wake));
  }
  LOG4CXX_TRACE(logger(), "leave ThreadMain");
  running = false;
  condition.Broadcast();
  if (leaving) {
    // Nobody joins this thread.
    Common::PlatformThread::Detach(handle);
    handle = nullptr;
    last.swap(leaving);
  }
  lock.Release();
}

}  // namespace ZUVI
