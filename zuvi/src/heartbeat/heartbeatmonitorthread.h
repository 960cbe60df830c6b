// ZUVI::HeartbeatMonitorThread: the one thread of a core that drives its
// heartbeat monitors ("Core.HeartbeatMonitor").
//
// The monitors wait in a queue sorted by due time, earliest first; the
// thread sleeps until the first one is due, takes it off the queue, runs
// its heartbeat without holding the lock, and puts it back one poll delay
// after the heartbeat and its callback finished when the monitor goes on.
// So heartbeats of different monitors never overlap, and a slow one delays
// the others.
//
// The thread's lock guards keepRunning, running, the queue and the monitors'
// due times. It is taken after a monitor's lock (cancel -> remove) and never
// held while a monitor's lock is taken or a heartbeat runs; references the
// queue gives up are released after the lock is let go. Call stopMonitoring
// before dropping the last reference: a monitor holds its thread, so a
// monitor left in the queue keeps both alive. Logger
// "ZUVI.Core.HeartbeatMonitorThread".
#ifndef ZUVI_SRC_HEARTBEAT_HEARTBEATMONITORTHREAD_H_
#define ZUVI_SRC_HEARTBEAT_HEARTBEATMONITORTHREAD_H_

#include <deque>

#include "common/conditionvariable.h"
#include "common/lock.h"
#include "common/platformthread.h"
#include "common/smartptr.h"
#include "core/coreparts.h"
#include "heartbeat/heartbeatmonitorimpl.h"
#include "zuvi/export.h"

namespace ZUVI {

class IConfig;

class ZUVI_EXPORT HeartbeatMonitorThread : public HeartbeatMonitorThreadBase,
                                           public Common::PlatformThread::IDelegate {
 public:
  explicit HeartbeatMonitorThread(IConfig* config);

  // Starts the thread unless one runs and returns once it runs; monitors
  // already queued get their first heartbeat one poll delay from now.
  void startMonitoring() override;
  // Stops and joins the thread, then drops every queued monitor without
  // calling back. Called by a callback on the thread itself, it does not
  // wait: the thread leaves once the callback returns. The flag is only
  // logged.
  void stopMonitoring(bool flag);
  void stopMonitoring() override { stopMonitoring(false); }
  // A new queued monitor whose first heartbeat is one poll delay from now
  // (-1: the configuration's HeartbeatPollDelay); the heartbeat time-out is
  // the configuration's HeartbeatInvokeTimeout. The result carries no
  // reference for the caller. InvalidUseException for a null argument.
  HeartbeatMonitor* addMonitor(IObject* object, IRemoteObject* remoteObject,
                               IHeartbeatMonitorCallback* callback, void* payload,
                               int pollDelay) override;
  // Takes the monitor off the queue; one that is not queued (its heartbeat
  // is under way, or it was dropped) is left alone.
  void remove(HeartbeatMonitor* monitor);

  void ThreadMain() override;

 protected:
  ~HeartbeatMonitorThread() override;

 private:
  using Queue = std::deque<Common::SmartPtr<HeartbeatMonitor>>;

  // With the lock held: puts `monitor` behind every monitor due no later.
  void insertSorted(HeartbeatMonitor* monitor);
  // With the lock held: sorts the queue by due time (stable).
  void sortQueue();

  Common::PlatformThreadHandle handle;
  Common::SmartPtr<IConfig> config;
  Common::Lock lock;
  Common::ConditionVariable condition;
  bool keepRunning;  // lock
  bool running;      // lock
  Queue monitors;    // lock
  // This object, while the thread that a callback stopped runs out; lock.
  Common::SmartPtr<HeartbeatMonitorThread> leaving;
};

}  // namespace ZUVI

#endif  // ZUVI_SRC_HEARTBEAT_HEARTBEATMONITORTHREAD_H_
