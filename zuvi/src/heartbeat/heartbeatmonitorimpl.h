// ZUVI::HeartbeatMonitor: one watched remote object, driven by the core's
// ZUVI::HeartbeatMonitorThread.
//
// State: idle (0) -> running (1) while a heartbeat and its callback are
// under way -> idle again when monitoring goes on, or abandoned (2) when
// heartbeatFail answered false (or a callback threw). cancel takes an idle
// monitor to abandoned. Abandoned is final: the monitor has dropped every
// reference and is never executed again.
//
// The monitor's lock guards the state, the references, the payload and the
// invoke time-out; it is never held while a heartbeat is sent or a callback
// runs, and it is taken before the thread's lock (cancel -> remove). `due`
// and `pollDelay` belong to the thread and are read and written under the
// thread's lock only. Logger "ZUVI.Core.HeartbeatMonitor".
#ifndef ZUVI_SRC_HEARTBEAT_HEARTBEATMONITORIMPL_H_
#define ZUVI_SRC_HEARTBEAT_HEARTBEATMONITORIMPL_H_

#include <cstdint>

#include "common/conditionvariable.h"
#include "common/lock.h"
#include "common/smartptr.h"
#include "zuvi/export.h"
#include "zuvi/heartbeatmonitor.h"

namespace ZUVI {

class HeartbeatMonitorThread;
class IRemoteObject;

class ZUVI_EXPORT HeartbeatMonitor : public IHeartbeatMonitor {
 public:
  enum State { kIdle = 0, kRunning = 1, kAbandoned = 2 };

  HeartbeatMonitor(HeartbeatMonitorThread* thread, IObject* object, IRemoteObject* remoteObject,
                   IHeartbeatMonitorCallback* callback, void* payload, int pollDelay,
                   int invokeTimeout);

  void cancel() override;
  void setInvokeTimeout(int milliseconds) override;
  IObject* getObject() override;
  IHeartbeatMonitorCallback* getCallback() override;
  void* getPayload() override;

  // Runs one heartbeat and tells the callback (heartbeat thread only, no
  // lock held); true when the monitor is to be scheduled again.
  bool execute();

  int getPollDelay() const { return pollDelay; }
  // The thread's lock guards these two.
  std::int64_t getDue() const { return due; }
  void setDue(std::int64_t value) { due = value; }

 protected:
  ~HeartbeatMonitor() override;

 private:
  // The references an abandoned monitor gives up; released by the caller
  // of abandon once it has let go of the lock, so that no destructor runs
  // under it.
  struct Dropped {
    Common::SmartPtr<HeartbeatMonitorThread> thread;
    Common::SmartPtr<IObject> object;
    Common::SmartPtr<IRemoteObject> remoteObject;
    Common::SmartPtr<IHeartbeatMonitorCallback> callback;
  };

  // With the lock held: state abandoned, references moved to `dropped`,
  // payload null, waiters woken.
  void abandon(Dropped& dropped);
  // Sends the heartbeat request and waits for its reply; false on any
  // failure, which is logged.
  static bool sendHeartbeat(IRemoteObject* remote, int timeout);
  // Calls heartbeatSuccess or heartbeatFail and answers whether monitoring
  // goes on; an exception from a callback is logged and counts as failure.
  static bool report(IHeartbeatMonitorCallback* callback, IObject* object, void* payload,
                     bool success);

  Common::Lock lock;
  Common::ConditionVariable condition;
  Common::SmartPtr<HeartbeatMonitorThread> thread;       // lock
  Common::SmartPtr<IObject> object;                      // lock
  Common::SmartPtr<IRemoteObject> remoteObject;          // lock
  Common::SmartPtr<IHeartbeatMonitorCallback> callback;  // lock
  void* payload;                                         // lock
  const int pollDelay;
  int invokeTimeout;  // lock
  std::int64_t due;   // the thread's lock
  int state;          // lock
};

}  // namespace ZUVI

#endif  // ZUVI_SRC_HEARTBEAT_HEARTBEATMONITORIMPL_H_
