// ZUVI::HeartbeatMonitorThread: the one thread of a core that drives its
// heartbeat monitors ("Core.HeartbeatMonitor").
//
// The monitors wait in a queue sorted by due time, earliest first; the
// thread sleeps until the first one is due or a reply comes, takes due
// monitors off the queue and sends their heartbeats without waiting for the
// replies. A reply (or an error reply, or the closing of its connection) is
// handed back to the thread, which runs the monitor's callback and puts the
// monitor back one poll delay later when it goes on; a heartbeat still
// unanswered at its deadline is withdrawn and reported as timed out. So
// heartbeats of different monitors overlap, a slow or dead peer delays no
// other peer's heartbeats, and only the callbacks run one at a time.
//
// The thread's lock guards keepRunning, running, the queue, the heartbeats
// under way, the settled replies and the monitors' due times. It is taken
// after a monitor's lock (cancel -> remove) and under a connection's and a
// packet factory's locks (a closing connection abandons its calls, whose
// replies come back through settled); it is never held while a monitor's
// lock is taken, a heartbeat is sent or withdrawn, or a callback runs;
// references the queue gives up are released after the lock is let go.
// Call stopMonitoring before dropping the last reference: a monitor and a
// reply under way hold their thread, so one left queued keeps both alive.
// Logger "ZUVI.Core.HeartbeatMonitorThread".
#ifndef ZUVI_SRC_HEARTBEAT_HEARTBEATMONITORTHREAD_H_
#define ZUVI_SRC_HEARTBEAT_HEARTBEATMONITORTHREAD_H_

#include <cstdint>
#include <deque>
#include <vector>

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
  // Takes the monitor off the queue and drops its heartbeat under way;
  // one that is neither (its callback runs, or it was dropped) is left
  // alone.
  void remove(HeartbeatMonitor* monitor);
  // A heartbeat's outcome has come: the reply goes back to the thread.
  // Ignored once the thread has stopped.
  void settled(HeartbeatReply* reply);
  // The time-out of heartbeats whose monitor sets none (the configuration's
  // InvocationTimeout), milliseconds.
  int defaultInvokeTimeout() const;

  void ThreadMain() override;

 protected:
  ~HeartbeatMonitorThread() override;

 private:
  using Queue = std::deque<Common::SmartPtr<HeartbeatMonitor>>;
  using Replies = std::vector<Common::SmartPtr<HeartbeatReply>>;

  // With the lock held: puts `monitor` behind every monitor due no later.
  void insertSorted(HeartbeatMonitor* monitor);
  // With the lock held: sorts the queue by due time (stable).
  void sortQueue();
  // With the lock held: takes `reply` out of the heartbeats under way; false
  // when it was not there.
  bool takeAwaiting(HeartbeatReply* reply);
  // With the lock held (let go meanwhile): runs the monitor's callback for
  // a settled reply and schedules the monitor again when it goes on.
  void finish(HeartbeatReply* reply);
  // With the lock held: the earliest time something is due (a monitor or a
  // deadline); 0 when nothing is.
  std::int64_t nextWake() const;

  Common::PlatformThreadHandle handle;
  Common::SmartPtr<IConfig> config;
  Common::Lock lock;
  Common::ConditionVariable condition;
  bool keepRunning;  // lock
  bool running;      // lock
  Queue monitors;    // lock
  Replies awaiting;  // lock; heartbeats sent and not settled, in send order
  Replies answered;  // lock; settled, not yet reported
  // This object, while the thread that a callback stopped runs out; lock.
  Common::SmartPtr<HeartbeatMonitorThread> leaving;
};

}  // namespace ZUVI

#endif  // ZUVI_SRC_HEARTBEAT_HEARTBEATMONITORTHREAD_H_
