// ZUVI::HeartbeatMonitor: one watched remote object, driven by the core's
// ZUVI::HeartbeatMonitorThread; and ZUVI::HeartbeatReply, the outcome of one
// of its heartbeats.
//
// A heartbeat does not hold the thread while it waits: the thread sends it
// (begin) and goes on with the other monitors; the reply, an error reply or
// the closing of the connection settles the HeartbeatReply on whichever
// thread brings it, which hands it back to the heartbeat thread; a reply
// that has not come by its deadline is withdrawn there and counts as a
// time-out. The heartbeat thread then tells the watcher's callback (finish).
// So a peer that answers slowly, or never, delays no other monitor.
//
// State: idle (0), queued for its next heartbeat -> awaiting (1) from begin
// until the heartbeat's outcome is known -> reporting (2) while the callback
// runs -> idle again when monitoring goes on, or abandoned (3) when
// heartbeatFail answered false (or a callback threw). cancel takes an idle
// or awaiting monitor (withdrawing the heartbeat under way) to abandoned,
// after waiting for a callback that runs. Abandoned is final: the monitor
// has dropped every reference and is never executed again.
//
// The monitor's lock guards the state, the references, the payload, the
// invoke time-out and the reply under way; it is never held while a
// heartbeat is sent or withdrawn or a callback runs, and it is taken before
// the thread's lock (cancel -> remove). `due` and `pollDelay` belong to the
// thread and are read and written under the thread's lock only. A reply's
// own lock is a leaf; it is taken under the connection's and the packet
// factory's locks (a closing connection abandons its calls), so neither the
// monitor's nor the thread's lock is ever held while a packet is sent or a
// call withdrawn. The reply's call has a lock of its own, held while the
// call is made, sent or withdrawn (cancel may withdraw it from another
// thread). Logger "ZUVI.Core.HeartbeatMonitor".
#ifndef ZUVI_SRC_HEARTBEAT_HEARTBEATMONITORIMPL_H_
#define ZUVI_SRC_HEARTBEAT_HEARTBEATMONITORIMPL_H_

#include <cstdint>
#include <memory>
#include <string>

#include "common/conditionvariable.h"
#include "common/lock.h"
#include "common/smartptr.h"
#include "core/remoteinvocation.h"
#include "zuvi/export.h"
#include "zuvi/heartbeatmonitor.h"

namespace ZUVI {

class HeartbeatMonitor;
class HeartbeatMonitorThread;
class IRemoteObject;

class ZUVI_EXPORT HeartbeatReply : public IInternalCompletionHandler {
 public:
  enum Outcome { kPending, kAnswered, kFailed, kTimedOut };

  HeartbeatReply(HeartbeatMonitorThread* thread, HeartbeatMonitor* monitor, std::int64_t deadline);

  // Sent by the call's receiving side: each settles a pending reply and
  // hands it to the heartbeat thread.
  void onResult(RemoteInvocationContext* context) override;
  void onError(const int& errorCode, const wchar_t* message) override;
  void abandon() override;

  // Makes the heartbeat request of `remote` (heartbeat thread). A remote
  // object of another kind than the core's own is called at once and waited
  // for on this thread. A failure settles the reply.
  void prepare(IRemoteObject* remote);
  // Sends the prepared request; a failure settles the reply.
  void send();
  // Settles a pending reply as timed out and withdraws its call; false when
  // it had settled already.
  bool expire();
  // Withdraws the call: a reply that comes later is dropped.
  void withdraw();

  HeartbeatMonitor* monitor() const { return watched.get(); }
  std::int64_t deadline() const { return due; }
  Outcome outcome();
  // The failure's text ("" when answered).
  std::string failure();

 protected:
  ~HeartbeatReply() override;

 private:
  // Records the outcome unless one is recorded; true when this one was.
  bool settle(Outcome outcome, const std::string& text);
  // settle, and on success tells the heartbeat thread.
  void settleAndHandBack(Outcome outcome, const std::string& text);

  const Common::SmartPtr<HeartbeatMonitorThread> thread;
  const Common::SmartPtr<HeartbeatMonitor> watched;
  const std::int64_t due;
  // The call; its lock is taken before the connection's and the factory's,
  // and never under the reply's own lock.
  Common::Lock callLock;
  std::unique_ptr<DetachedCall> call;  // callLock
  Common::Lock lock;
  Outcome result = kPending;  // lock
  std::string text;           // lock
};

class ZUVI_EXPORT HeartbeatMonitor : public IHeartbeatMonitor {
 public:
  enum State { kIdle = 0, kAwaiting = 1, kReporting = 2, kAbandoned = 3 };

  HeartbeatMonitor(HeartbeatMonitorThread* thread, IObject* object, IRemoteObject* remoteObject,
                   IHeartbeatMonitorCallback* callback, void* payload, int pollDelay,
                   int invokeTimeout);

  void cancel() override;
  void setInvokeTimeout(int milliseconds) override;
  IObject* getObject() override;
  IHeartbeatMonitorCallback* getCallback() override;
  void* getPayload() override;

  // Heartbeat thread, no lock held. begin starts a heartbeat: the reply,
  // prepared and not yet sent (possibly settled already), or null when the
  // monitor has ended. finish tells the callback how the reply settled;
  // true when the monitor is to be scheduled again.
  Common::SmartPtr<HeartbeatReply> begin();
  bool finish(HeartbeatReply& reply);
  // The heartbeat thread stopped with this monitor's heartbeat under way:
  // the monitor is idle again (and no longer driven).
  void detach(HeartbeatReply& reply);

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
    Common::SmartPtr<HeartbeatReply> reply;
  };

  // With the lock held: state abandoned, references moved to `dropped`,
  // payload null, waiters woken.
  void abandon(Dropped& dropped);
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
  Common::SmartPtr<HeartbeatReply> underWay;             // lock; while awaiting
  void* payload;                                         // lock
  const int pollDelay;
  int invokeTimeout;  // lock
  std::int64_t due;   // the thread's lock
  int state;          // lock
};

}  // namespace ZUVI

#endif  // ZUVI_SRC_HEARTBEAT_HEARTBEATMONITORIMPL_H_
