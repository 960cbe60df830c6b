// ZUVI::HeartbeatMonitorThread: the queue of monitors sorted by due time
// and the thread that sends their heartbeats.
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
  Common::ScopedLock guard(lock);
  auto found = std::find_if(monitors.begin(), monitors.end(),
                            [monitor](const auto& queued) { return queued.get() == monitor; });
  if (found != monitors.end()) {
    removed = *found;
    monitors.erase(found);
  }
  condition.Broadcast();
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

  Queue dropped;  // released after the lock; no callback is called
  Common::ScopedLock guard(lock);
  dropped.swap(monitors);
}

void HeartbeatMonitorThread::ThreadMain() {
  // Set when a callback stopped this thread; may hold the last reference to
  // this object, so it goes last, after the lock is let go.
  Common::SmartPtr<HeartbeatMonitorThread> last;
  Common::PlatformThread::SetName("Core.HeartbeatMonitor");
  Common::SmartPtr<HeartbeatMonitor> current;  // released without the lock
  lock.Acquire();
  running = true;
  condition.Broadcast();
  LOG4CXX_TRACE(logger(), "enter ThreadMain");
  while (keepRunning) {
    if (monitors.empty()) {
      condition.Wait();
      continue;
    }
    condition.WaitForTimeout(Common::Time(monitors.front()->getDue()));
    if (!keepRunning) break;
    if (monitors.empty()) continue;
    if (monitors.front()->getDue() >= static_cast<std::int64_t>(Common::Time::Now())) continue;

    current = monitors.front();
    monitors.pop_front();
    bool again;
    {
      Common::ScopedUnlock unlocked(lock);
      again = current->execute();
    }
    if (keepRunning && again) {
      current->setDue(dueAfter(Common::Time::Now(), current->getPollDelay()));
      insertSorted(current.get());
    }
    Common::ScopedUnlock unlocked(lock);
    current = nullptr;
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
