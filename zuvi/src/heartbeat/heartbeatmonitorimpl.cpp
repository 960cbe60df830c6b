// ZUVI::HeartbeatMonitor: one heartbeat at a time, the callbacks, cancel;
// and the default callbacks of ZUVI::IHeartbeatMonitorCallback.
#include "heartbeat/heartbeatmonitorimpl.h"

#include <log4cxx/logger.h>

#include <exception>

#include "common/logfailures.h"
#include "common/smartptr.h"
#include "heartbeat/heartbeatmonitorthread.h"
#include "zuvi/completionhandler.h"
#include "zuvi/exception.h"
#include "zuvi/methodinfo.h"
#include "zuvi/object.h"
#include "zuvi/packetinserter.h"
#include "zuvi/remoteobject.h"
#include "zuvi/remoterequest.h"

namespace ZUVI {

namespace {

const log4cxx::LoggerPtr& logger() {
  static const log4cxx::LoggerPtr instance =
      log4cxx::Logger::getLogger("ZUVI.Core.HeartbeatMonitor");
  return instance;
}

// Method 0 of every remote interface; neither arguments nor result.
const MethodInfo kHeartbeat = {0, "heartbeat"};
const char* const kNoFields[] = {""};

// Receives the (empty) reply of a heartbeat; the error callbacks keep the
// throwing defaults, so a failed heartbeat leaves execute as an exception.
class Async_heartbeat_CompletionHandler : public ICompletionHandler {
 public:
  void onResult(IPacketExtractor&) override {}
};

const char* nameOf(bool success) { return success ? "heartbeatSuccess" : "heartbeatFail"; }

}  // namespace

// --- IHeartbeatMonitorCallback ---

void IHeartbeatMonitorCallback::heartbeatSuccess(IObject*, void*) {}
bool IHeartbeatMonitorCallback::heartbeatFail(IObject*, void*) { return false; }
void IHeartbeatMonitorCallback::heartbeatCancel(IObject*, void*) {}
IHeartbeatMonitorCallback::~IHeartbeatMonitorCallback() = default;

IHeartbeatMonitor::~IHeartbeatMonitor() = default;

// --- HeartbeatMonitor ---

HeartbeatMonitor::HeartbeatMonitor(HeartbeatMonitorThread* driver, IObject* watched,
                                   IRemoteObject* remote, IHeartbeatMonitorCallback* hmcb,
                                   void* userPayload, int delay, int timeout)
    : condition(lock),
      thread(driver),
      object(watched),
      remoteObject(remote),
      callback(hmcb),
      payload(userPayload),
      pollDelay(delay),
      invokeTimeout(timeout),
      due(0),
      state(kIdle) {}

HeartbeatMonitor::~HeartbeatMonitor() = default;

void HeartbeatMonitor::setInvokeTimeout(int milliseconds) {
  Common::ScopedLock guard(lock);
  invokeTimeout = milliseconds;
}

IObject* HeartbeatMonitor::getObject() {
  Common::ScopedLock guard(lock);
  return object.get();
}

IHeartbeatMonitorCallback* HeartbeatMonitor::getCallback() {
  Common::ScopedLock guard(lock);
  return callback.get();
}

void* HeartbeatMonitor::getPayload() {
  Common::ScopedLock guard(lock);
  return payload;
}

void HeartbeatMonitor::abandon(Dropped& dropped) {
  state = kAbandoned;
  dropped.thread.swap(thread);
  dropped.object.swap(object);
  dropped.remoteObject.swap(remoteObject);
  dropped.callback.swap(callback);
  payload = nullptr;
  condition.Broadcast();
}

bool HeartbeatMonitor::sendHeartbeat(IRemoteObject* remote, int timeout) {
  try {
    Async_heartbeat_CompletionHandler handler;
    Common::SmartPtr<IRemoteRequest> request(remote->createRequest(kHeartbeat, &handler, timeout));
    IPacketInserter& inserter = request->getInserter();
    inserter.pushFieldNames(kNoFields);
    inserter.popFieldNames();
    request->execute();
    return true;
  } catch (const TimeOutException& e) {
    LOG4CXX_WARN(logger(), "execute: " << e.what());
  } catch (const std::exception& e) {
    LOG4CXX_ERROR(logger(), "execute: " << e.what());
  } catch (...) {
    LOG4CXX_ERROR(logger(), "execute: unknown exception caught");
  }
  return false;
}

bool HeartbeatMonitor::report(IHeartbeatMonitorCallback* hmcb, IObject* watched, void* userPayload,
                              bool success) {
  // A throwing callback must not end the heartbeat thread (and with it the
  // process): what it throws counts as a failed heartbeat. After a throwing
  // heartbeatSuccess the watcher still decides through heartbeatFail; a
  // throwing heartbeatFail ends the monitor.
  bool keep = true;
  const bool returned = Common::logFailures(
      [&] {
        if (success)
          hmcb->heartbeatSuccess(watched, userPayload);
        else
          keep = hmcb->heartbeatFail(watched, userPayload);
      },
      [&](const char* error) {
        if (error)
          LOG4CXX_ERROR(logger(), "execute: " << nameOf(success) << " threw: " << error);
        else
          LOG4CXX_ERROR(logger(), "execute: " << nameOf(success) << " threw an unknown exception");
      });
  if (returned) return keep;
  return success ? report(hmcb, watched, userPayload, false) : false;
}

bool HeartbeatMonitor::execute() {
  Common::SmartPtr<IHeartbeatMonitorCallback> hmcb;
  Common::SmartPtr<IObject> watched;
  Common::SmartPtr<IRemoteObject> remote;
  void* userPayload;
  int timeout;
  {
    Common::ScopedLock guard(lock);
    if (state == kAbandoned) return false;
    state = kRunning;
    hmcb = callback;
    watched = object;
    remote = remoteObject;
    userPayload = payload;
    timeout = invokeTimeout;
  }

  const bool success = sendHeartbeat(remote.get(), timeout);
  {
    Common::ScopedLock guard(lock);
    if (state != kRunning) return false;
  }

  const bool goOn = report(hmcb.get(), watched.get(), userPayload, success);

  Dropped dropped;  // released after the lock
  Common::ScopedLock guard(lock);
  if (state == kRunning) {
    if (goOn) {
      state = kIdle;
      condition.Broadcast();
    } else {
      abandon(dropped);
    }
  }
  return state != kAbandoned;
}

void HeartbeatMonitor::cancel() {
  LOG4CXX_TRACE(logger(), "cancel");
  Common::SmartPtr<IObject> watched;
  Common::SmartPtr<IHeartbeatMonitorCallback> hmcb;
  void* userPayload;
  {
    Dropped dropped;  // declared before the guard: released after the lock
    Common::ScopedLock guard(lock);
    if (state == kAbandoned) return;
    while (state == kRunning) {
      condition.Wait();
      if (state == kAbandoned) return;
    }
    // Lock order: this monitor's lock, then the thread's.
    thread->remove(this);
    watched = object;
    hmcb = callback;
    userPayload = payload;
    abandon(dropped);
  }
  // The monitor is over whatever the callback does; an exception from it is
  // logged rather than handed to the caller of cancel.
  Common::logFailures([&] { hmcb->heartbeatCancel(watched.get(), userPayload); },
                      [&](const char* error) {
                        if (error)
                          LOG4CXX_ERROR(logger(), "cancel: heartbeatCancel threw: " << error);
                        else
                          LOG4CXX_ERROR(logger(),
                                        "cancel: heartbeatCancel threw an unknown exception");
                      });
}

}  // namespace ZUVI
