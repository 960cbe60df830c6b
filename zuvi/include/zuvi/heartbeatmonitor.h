// ZUVI::IHeartbeatMonitor and ZUVI::IHeartbeatMonitorCallback: watching a
// remote object with periodic heartbeats.
//
// ICore::addHeartbeatMonitor makes a monitor: the core's heartbeat thread
// ("Core.HeartbeatMonitor") calls method 0 (heartbeat) of the remote object
// one poll delay after the previous heartbeat and its callback finished,
// and tells the watcher's callback how it went. The thread does not wait
// for a reply: heartbeats of many monitors are under way at once, so a peer
// that answers slowly or never delays no other monitor's heartbeats.
// heartbeatSuccess and heartbeatFail run on the heartbeat thread, one at a
// time (for all monitors of the core) and outside every lock of the
// monitor; heartbeatCancel runs on the thread that called cancel. The
// object and payload given to addHeartbeatMonitor are handed back to each
// callback; the payload is never touched.
//
// A callback should report its decision through its result; an exception
// that leaves one is logged and counts as a failure (see
// src/heartbeat/heartbeatmonitorimpl.cpp). A callback must not cancel its
// own monitor: cancel waits until a callback that is reporting returns,
// which would be the one calling it. A heartbeat under way when cancel runs
// is withdrawn, not waited for. To stop from a callback, answer false from
// heartbeatFail.
#ifndef ZUVI_HEARTBEATMONITOR_H_
#define ZUVI_HEARTBEATMONITOR_H_

#include "common/refcnt.h"
#include "zuvi/export.h"

namespace ZUVI {

class IObject;

class ZUVI_EXPORT IHeartbeatMonitorCallback : public virtual Common::IRefCnt {
 public:
  // A heartbeat returned normally. Default: nothing.
  virtual void heartbeatSuccess(IObject* object, void* payload);
  // A heartbeat failed (time-out, lost connection, error reply): true keeps
  // the monitor, false ends it. Default: false.
  virtual bool heartbeatFail(IObject* object, void* payload);
  // The monitor was ended through cancel. Default: nothing.
  virtual void heartbeatCancel(IObject* object, void* payload);

 protected:
  ~IHeartbeatMonitorCallback() override;
};

// The watcher's handle of one monitor; hold it in a Common::SmartPtr.
class ZUVI_EXPORT IHeartbeatMonitor : public virtual Common::IRefCnt {
 public:
  // Ends monitoring for good: drops a heartbeat under way (its reply, if it
  // comes, reaches no callback), waits for a callback that runs, takes the
  // monitor off the heartbeat thread and calls heartbeatCancel, unless the
  // monitor had already ended (then nothing).
  virtual void cancel() = 0;
  // The time-out of the heartbeat calls from the next one on, milliseconds
  // (0: the core's InvocationTimeout).
  virtual void setInvokeTimeout(int milliseconds) = 0;
  // Null once the monitor has ended.
  virtual IObject* getObject() = 0;
  virtual IHeartbeatMonitorCallback* getCallback() = 0;
  virtual void* getPayload() = 0;

 protected:
  ~IHeartbeatMonitor() override;
};

}  // namespace ZUVI

#endif  // ZUVI_HEARTBEATMONITOR_H_
