// ZUVI::HeartbeatMonitor and ZUVI::HeartbeatReply: one heartbeat at a time
// per monitor, sent without waiting, its outcome, the callbacks, cancel; and
// the default callbacks of ZUVI::IHeartbeatMonitorCallback.
#include "heartbeat/heartbeatmonitorimpl.h"

#include <log4cxx/logger.h>

#include <exception>

#include "common/logfailures.h"
#include "common/smartptr.h"
#include "common/time.h"
#include "common/unicode.h"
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

// The text of a timed-out heartbeat, as a waiting call reports it.
constexpr const char* kTimedOutText = "invocation request timed out";

// Receives the (empty) reply of a heartbeat made as a waiting call; the
// error callbacks keep the throwing defaults.
class Async_heartbeat_CompletionHandler : public ICompletionHandler {
 public:
  void onResult(IPacketExtractor&) override {}
};

// Writes the (empty) arguments of a heartbeat.
void writeNoArguments(IPacketInserter& inserter) {
  inserter.pushFieldNames(kNoFields);
  inserter.popFieldNames();
}

const char* nameOf(bool success) { return success ? "heartbeatSuccess" : "heartbeatFail"; }

}  // namespace

// --- IHeartbeatMonitorCallback ---

void IHeartbeatMonitorCallback::heartbeatSuccess(IObject*, void*) {}
bool IHeartbeatMonitorCallback::heartbeatFail(IObject*, void*) { return false; }
void IHeartbeatMonitorCallback::heartbeatCancel(IObject*, void*) {}
IHeartbeatMonitorCallback::~IHeartbeatMonitorCallback() = default;

IHeartbeatMonitor::~IHeartbeatMonitor() = default;

// --- HeartbeatReply ---

HeartbeatReply::HeartbeatReply(HeartbeatMonitorThread* driver, HeartbeatMonitor* monitor,
                               std::int64_t deadline)
    : thread(driver), watched(monitor), due(deadline) {}

HeartbeatReply::~HeartbeatReply() = default;

void HeartbeatReply::onResult(RemoteInvocationContext*) { settleAndHandBack(kAnswered, ""); }

void HeartbeatReply::onError(const int&, const wchar_t* message) {
  settleAndHandBack(kFailed, Common::Unicode::toUtf8(message != nullptr ? message : L""));
}

void HeartbeatReply::abandon() { settleAndHandBack(kFailed, "abandoned"); }

bool HeartbeatReply::settle(Outcome outcome, const std::string& failureText) {
  Common::ScopedLock guard(lock);
  if (result != kPending) return false;
  result = outcome;
  text = failureText;
  return true;
}

void HeartbeatReply::settleAndHandBack(Outcome outcome, const std::string& failureText) {
  if (settle(outcome, failureText)) thread->settled(this);
}

HeartbeatReply::Outcome HeartbeatReply::outcome() {
  Common::ScopedLock guard(lock);
  return result;
}

std::string HeartbeatReply::failure() {
  Common::ScopedLock guard(lock);
  return text;
}

void HeartbeatReply::prepare(IRemoteObject* remote) {
  Common::ScopedLock guard(callLock);
  try {
    if (auto* own = dynamic_cast<RemoteObject*>(remote)) {
      call = std::make_unique<DetachedCall>(*own, kHeartbeat, this);
      writeNoArguments(call->getInserter());
      return;
    }
    // Another kind of remote object: a waiting call on this thread.
    const std::int64_t left = (due - static_cast<std::int64_t>(Common::Time::Now())) / 1000;
    Async_heartbeat_CompletionHandler handler;
    Common::SmartPtr<IRemoteRequest> request(
        remote->createRequest(kHeartbeat, &handler, left > 0 ? static_cast<int>(left) : 1));
    writeNoArguments(request->getInserter());
    request->execute();
    settleAndHandBack(kAnswered, "");
  } catch (const TimeOutException&) {
    settleAndHandBack(kTimedOut, kTimedOutText);
  } catch (const std::exception& e) {
    settleAndHandBack(kFailed, e.what());
  } catch (...) {
    settleAndHandBack(kFailed, "unknown exception caught");
  }
}

void HeartbeatReply::send() {
  Common::ScopedLock guard(callLock);
  if (!call) return;
  try {
    call->send();
  } catch (const std::exception& e) {
    settleAndHandBack(kFailed, e.what());
  } catch (...) {
    settleAndHandBack(kFailed, "unknown exception caught");
  }
}

bool HeartbeatReply::expire() {
  if (!settle(kTimedOut, kTimedOutText)) return false;
  withdraw();
  return true;
}

void HeartbeatReply::withdraw() {
  Common::ScopedLock guard(callLock);
  if (call) call->withdraw();
}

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
  dropped.reply.swap(underWay);
  payload = nullptr;
  condition.Broadcast();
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

Common::SmartPtr<HeartbeatReply> HeartbeatMonitor::begin() {
  Common::SmartPtr<IRemoteObject> remote;
  Common::SmartPtr<HeartbeatReply> reply;
  {
    Common::ScopedLock guard(lock);
    if (state != kIdle) return nullptr;
    const int timeout = invokeTimeout != 0 ? invokeTimeout : thread->defaultInvokeTimeout();
    reply = new HeartbeatReply(
        thread.get(), this,
        static_cast<std::int64_t>(Common::Time::Now()) + static_cast<std::int64_t>(timeout) * 1000);
    state = kAwaiting;
    underWay = reply;
    remote = remoteObject;
  }
  reply->prepare(remote.get());
  return reply;
}

bool HeartbeatMonitor::finish(HeartbeatReply& reply) {
  Common::SmartPtr<IHeartbeatMonitorCallback> hmcb;
  Common::SmartPtr<IObject> watched;
  Common::SmartPtr<HeartbeatReply> settled;  // released after the lock
  void* userPayload;
  {
    Common::ScopedLock guard(lock);
    if (state != kAwaiting || underWay.get() != &reply) return state != kAbandoned;
    state = kReporting;
    settled.swap(underWay);
    hmcb = callback;
    watched = object;
    userPayload = payload;
  }

  const HeartbeatReply::Outcome outcome = reply.outcome();
  if (outcome == HeartbeatReply::kTimedOut)
    LOG4CXX_WARN(logger(), "execute: " << reply.failure());
  else if (outcome != HeartbeatReply::kAnswered)
    LOG4CXX_ERROR(logger(), "execute: " << reply.failure());
  const bool goOn =
      report(hmcb.get(), watched.get(), userPayload, outcome == HeartbeatReply::kAnswered);

  Dropped dropped;  // released after the lock
  Common::ScopedLock guard(lock);
  if (state == kReporting) {
    if (goOn) {
      state = kIdle;
      condition.Broadcast();
    } else {
      abandon(dropped);
    }
  }
  return state != kAbandoned;
}

void HeartbeatMonitor::detach(HeartbeatReply& reply) {
  Common::SmartPtr<HeartbeatReply> settled;  // released after the lock
  Common::ScopedLock guard(lock);
  if (state != kAwaiting || underWay.get() != &reply) return;
  settled.swap(underWay);
  state = kIdle;
  condition.Broadcast();
}

void HeartbeatMonitor::cancel() {
  LOG4CXX_TRACE(logger(), "cancel");
  Common::SmartPtr<IObject> watched;
  Common::SmartPtr<IHeartbeatMonitorCallback> hmcb;
  Common::SmartPtr<HeartbeatReply> withdrawn;
  void* userPayload;
  {
    Dropped dropped;  // declared before the guard: released after the lock
    Common::ScopedLock guard(lock);
    if (state == kAbandoned) return;
    while (state == kReporting) {
      condition.Wait();
      if (state == kAbandoned) return;
    }
    // Lock order: this monitor's lock, then the thread's.
    thread->remove(this);
    withdrawn = underWay;
    watched = object;
    hmcb = callback;
    userPayload = payload;
    abandon(dropped);
  }
  // A heartbeat under way is not waited for: its reply is dropped.
  if (withdrawn) withdrawn->withdraw();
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
