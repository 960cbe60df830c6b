// Remote objects, invocation and notification requests, and the waiting
// object of a pending invocation.
#include "core/remoteinvocation.h"

#include <log4cxx/logger.h>

#include <exception>
#include <utility>

#include "common/logfailures.h"
#include "core/invocationcontext.h"
#include "core/packetconnection.h"
#include "core/packetfactory.h"
#include "core/replyspin.h"
#include "zuvi/config.h"
#include "zuvi/exception.h"
#include "zuvi/packet.h"

namespace ZUVI {

namespace {

const log4cxx::LoggerPtr& notifyLogger() {
  static const log4cxx::LoggerPtr instance =
      log4cxx::Logger::getLogger("ZUVI.Core.RemoteNotifyRequest");
  return instance;
}

// The connection's packet factory, or ConnectionLostException once it has
// closed.
Common::SmartPtr<PacketFactory> requireFactory(PacketConnection* connection) {
  Common::SmartPtr<PacketFactory> factory = connection->getPacketFactory();
  if (!factory) {
    throw ConnectionLostException("Connection to remote object has been terminated", true);
  }
  return factory;
}

// 0 (and the bypass marker) mean the configuration's InvocationTimeout.
int resolveTimeout(int timeout, PacketFactory* factory) {
  if (timeout == kBypassTimeout) timeout = 0;
  if (timeout != 0) return timeout;
  ICore* core = factory->getCore();
  const IConfig* config = core != nullptr ? core->getConfig() : nullptr;
  return config != nullptr ? config->getInvocationTimeout() : 0;
}

}  // namespace

IInternalCompletionHandler::~IInternalCompletionHandler() = default;

// --- RemoteInvocationCompletionHandler ---

RemoteInvocationCompletionHandler::RemoteInvocationCompletionHandler()
    : condition(lock), done(false), errorCode(0), timedOut(false) {}

RemoteInvocationCompletionHandler::~RemoteInvocationCompletionHandler() = default;

// The waiter is signalled after the lock is let go, so it does not wake
// only to block on the lock again. The caller holds a reference to this
// handler for the whole call, so a waiter that returns (and drops its own)
// in between leaves the condition variable alive.
void RemoteInvocationCompletionHandler::onResult(RemoteInvocationContext* context) {
  Common::SmartPtr<RemoteInvocationContext> previous;  // dropped after the lock
  {
    Common::ScopedLock guard(lock);
    if (timedOut || done) return;
    done = true;
    recorded.store(true, std::memory_order_release);
    previous = resultContext;
    resultContext = context;
  }
  condition.Signal();
}

void RemoteInvocationCompletionHandler::onError(const int& code, const wchar_t* message) {
  record(code, message);
}

void RemoteInvocationCompletionHandler::abandon() { record(kAbandonedErrorCode, L"abandoned"); }

void RemoteInvocationCompletionHandler::record(int code, const wchar_t* message) {
  {
    Common::ScopedLock guard(lock);
    if (timedOut || done) return;
    done = true;
    recorded.store(true, std::memory_order_release);
    errorCode = code == 0 || code < kAbandonedErrorCode ? kRemoteFailureErrorCode : code;
    errorMessage = message != nullptr ? message : L"";
  }
  condition.Signal();
}

void RemoteInvocationCompletionHandler::await(long long deadline, ICompletionHandler* handler) {
  ReplySpin::wait([this] { return recorded.load(std::memory_order_acquire); });
  Common::ScopedLock guard(lock);
  while (!done) {
    if (condition.WaitForTimeout(Common::Time(deadline)) && !done) {
      timedOut = true;
      handler->onTimeOut(L"invocation request timed out");
      return;
    }
  }
  if (errorCode >= 1) {
    handler->onUserException(errorCode, errorMessage.c_str());
  } else if (errorCode == kNoSuchObjectErrorCode) {
    handler->onRemoteNullPointer(errorMessage.c_str());
  } else if (errorCode < 0) {
    handler->onRemoteException(errorMessage.c_str());
  } else {
    // The result's context is current while the handler reads it (object
    // references in the result resolve to its connection); afterwards the
    // context of a call this thread may be serving is current again.
    CurrentContextScope scope(resultContext.get());
    handler->onResult(resultContext->getIncomingPacket()->getPacketExtractor());
  }
}

// --- RemoteObject ---

RemoteObject::RemoteObject(const int& id, PacketConnection* over)
    : objectId(id), connection(over) {}

RemoteObject::~RemoteObject() = default;

IRemoteRequest* RemoteObject::createRequest(const MethodInfo& method, ICompletionHandler* handler,
                                            int timeout) {
  const bool bypass = timeout == kBypassTimeout;
  if (handler != nullptr) {
    Common::SmartPtr<RemoteInvocationCompletionHandler> waiting(
        new RemoteInvocationCompletionHandler());
    Common::SmartPtr<PacketFactory> factory = requireFactory(connection.get());
    // Everything that may fail comes before the handler is registered.
    const int resolved = resolveTimeout(timeout, factory.get());
    int requestId = 0;
    PacketPtr packet =
        factory->createRequestPacket(objectId, method, waiting.get(), bypass, &requestId);
    try {
      return new RemoteInvocationRequest(std::move(packet), handler, connection.get(), resolved,
                                         waiting.get(), factory.get(), requestId);
    } catch (...) {
      factory->retrieveCompletionHandler(requestId);
      throw;
    }
  }
  Common::SmartPtr<PacketFactory> factory = requireFactory(connection.get());
  return new RemoteNotifyRequest(factory->createRequestPacket(objectId, method, nullptr, bypass),
                                 connection.get());
}

bool RemoteObject::equals(IRemoteObject* other) {
  if (other == nullptr) return false;
  return other->getId() == objectId &&
         other->getConnection() == static_cast<IConnection*>(connection.get());
}

const int& RemoteObject::getId() const { return objectId; }

IConnection* RemoteObject::getConnection() { return connection.get(); }

// --- RemoteInvocationRequest ---

RemoteInvocationRequest::RemoteInvocationRequest(PacketPtr request, ICompletionHandler* stubHandler,
                                                 PacketConnection* over, int timeoutMs,
                                                 RemoteInvocationCompletionHandler* waiting,
                                                 PacketFactory* registeredIn, int id)
    : packet(std::move(request)),
      handler(stubHandler),
      connection(over),
      timeout(timeoutMs),
      completionHandler(waiting),
      factory(registeredIn),
      requestId(id) {}

RemoteInvocationRequest::~RemoteInvocationRequest() {
  if (packet != nullptr) factory->retrieveCompletionHandler(requestId);
}

IPacketInserter& RemoteInvocationRequest::getInserter() { return packet->getPacketInserter(); }

void RemoteInvocationRequest::execute() {
  if (packet == nullptr) {
    throw InvalidUseException("IRemoteRequest::execute: request was already executed", true);
  }
  try {
    connection->send(std::move(packet));
  } catch (...) {
    // Not sent (the connection released the packet): nothing will answer.
    factory->retrieveCompletionHandler(requestId);
    throw;
  }
  const long long deadline =
      static_cast<long long>(Common::Time::Now()) + static_cast<long long>(timeout) * 1000;
  completionHandler->await(deadline, handler);
}

// --- DetachedCall ---

DetachedCall::DetachedCall(RemoteObject& target, const MethodInfo& method,
                           IInternalCompletionHandler* handler)
    : connection(target.connection), factory(requireFactory(connection.get())) {
  packet = factory->createRequestPacket(target.objectId, method, handler, false, &requestId);
}

DetachedCall::~DetachedCall() {
  if (packet != nullptr) withdraw();
}

IPacketInserter& DetachedCall::getInserter() { return packet->getPacketInserter(); }

void DetachedCall::send() {
  if (packet == nullptr) {
    throw InvalidUseException("DetachedCall::send: the call was already sent", true);
  }
  PacketPtr sending = std::move(packet);
  if (requestId == 0) return;  // withdrawn before it was sent: nobody waits for it
  try {
    connection->send(std::move(sending));
  } catch (...) {
    withdraw();  // not sent (the connection released the packet)
    throw;
  }
}

void DetachedCall::withdraw() {
  if (requestId == 0) return;
  const int id = requestId;
  requestId = 0;
  factory->retrieveCompletionHandler(id);
}

// --- RemoteNotifyRequest ---

RemoteNotifyRequest::RemoteNotifyRequest(PacketPtr request, PacketConnection* over)
    : packet(std::move(request)), connection(over) {}

RemoteNotifyRequest::~RemoteNotifyRequest() = default;

IPacketInserter& RemoteNotifyRequest::getInserter() { return packet->getPacketInserter(); }

void RemoteNotifyRequest::execute() {
  if (packet == nullptr) return;
  Common::logFailures([&] { connection->send(std::move(packet)); },
                      [&](const char* error) {
                        if (error)
                          LOG4CXX_WARN(notifyLogger(), "execute: swallowing exception: " << error);
                        else
                          LOG4CXX_WARN(notifyLogger(), "execute: swallowing unknown exception");
                      });
}

}  // namespace ZUVI
