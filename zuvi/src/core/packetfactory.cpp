// ZUVI::PacketFactory: request ids, header writing and the map of waiting
// calls of one connection.
#include "core/packetfactory.h"

#include <log4cxx/logger.h>

#include <utility>
#include <vector>

#include "core/packetconnection.h"
#include "values/localetext.h"
#include "zuvi/dispatchinfo.h"
#include "zuvi/exception.h"
#include "zuvi/packet.h"
#include "zuvi/packetinserter.h"

namespace ZUVI {

namespace {

const log4cxx::LoggerPtr& logger() {
  static const log4cxx::LoggerPtr instance = log4cxx::Logger::getLogger("ZUVI.Core.PacketFactory");
  return instance;
}

// Writes the header into a new packet.
PacketPtr withHeader(PacketPtr packet, const DispatchInfoHack& header) {
  // The header is written through the packet's inserter and the same packet is returned, so
  // callers can chain newPacket, header writing and send.
  writeDispatchHeader(packet->getPacketInserter(), header);
  return packet;
}

}  // namespace

IDispatchContext::~IDispatchContext() = default;
PacketConnection::~PacketConnection() = default;

// nextId starts at kFirstRequestId - 1, that is 1, so the first takeRequestId yields 2.
PacketFactory::PacketFactory(ICore* owner, PacketConnection* owning, IPacketProtocol* encoding)
    : core(owner), connection(owning), protocol(encoding), nextId(kFirstRequestId - 1) {}

PacketFactory::~PacketFactory() = default;

PacketPtr PacketFactory::newPacket() { return protocol->createOutPacket(connection.get()); }

// The id is taken and the handler registered before the header is written, because an invocation
// header carries that id. Abandonment is checked under the same lock that
// abandonCompletionHandlers sets it under, so an invocation is either registered before
// abandonment, and then abandoned with the rest, or refused. Notifications skip this check and are
// still made after abandonment.
PacketPtr PacketFactory::createRequestPacket(const int& objectId, const MethodInfo& method,
                                             IInternalCompletionHandler* handler, bool bypass,
                                             int* requestIdOut) {
  LOG4CXX_TRACE(logger(), "createRequestPacket(" << objectId << ", '" << method.methodName << "', "
                                                 << static_cast<const void*>(handler) << " )");
  PacketPtr packet = newPacket();
  DispatchInfoHack header;
  int requestId = 0;
  try {
    const bool byId = packet->usesMethodIds();
    if (handler != nullptr) {
      {
        Common::ScopedLock guard(lock);
        if (abandoned) {
          throw ConnectionLostException("Connection to remote object has been terminated", true);
        }
        // Example: nextId 1 gives 2. If 2 is still waiting, 3 is taken. After INT_MAX the counter
        // wraps back to 2.
        requestId = takeRequestId(nextId, completionHandlers);
        completionHandlers.emplace(requestId,
                                   Common::SmartPtr<IInternalCompletionHandler>(handler));
      }
      if (byId) {
        header.type = DispatchType::Invoke;
        header.invoke.objectId = objectId;
        header.invoke.methodId = method.methodId;
        header.invoke.completionHandlerId = requestId;
      } else {
        header.type = DispatchType::InvokeByName;
        header.invokeSA.objectId = objectId;
        header.invokeSA.methodName = method.methodName;
        header.invokeSA.completionHandlerId = requestId;
      }
    } else if (byId) {
      header.type = DispatchType::Notify;
      header.notify.objectId = objectId;
      header.notify.methodId = method.methodId;
    } else {
      header.type = DispatchType::NotifyByName;
      header.notifySA.objectId = objectId;
      header.notifySA.methodName = method.methodName;
    }
    // Bypass shifts whichever of the four types was chosen by BypassOffset.
    if (bypass) header.type = static_cast<std::uint8_t>(header.type + DispatchType::BypassOffset);
    writeDispatchHeader(packet->getPacketInserter(), header);
  } catch (...) {
    // Ids start at 2, so requestId is non-zero only once a handler has been registered; that
    // registration is undone before rethrowing, and a notification has nothing to undo.
    if (requestId != 0) retrieveCompletionHandler(requestId);
    throw;
  }
  // For a notification *requestIdOut receives 0.
  if (requestIdOut != nullptr) *requestIdOut = requestId;
  return packet;
}

// Only the result header is written; the caller writes the result and sends the packet.
PacketPtr PacketFactory::createResponsePacket(const int& completionHandlerId) {
  LOG4CXX_TRACE(logger(), "createResponsePacket(" << completionHandlerId << " )");
  DispatchInfoHack header;
  header.type = DispatchType::Result;
  header.result.completionHandlerId = completionHandlerId;
  return withHeader(newPacket(), header);
}

void PacketFactory::sendErrorPacket(const int& completionHandlerId, int errorCode,
                                    const wchar_t* message) {
  // A null message is sent as an empty text, and the packet goes out at once through send.
  const std::wstring text = message != nullptr ? message : L"";
  LOG4CXX_TRACE(logger(), "sendErrorPacket(" << completionHandlerId << ", " << errorCode << ", '"
                                             << logText(text) << "' )");
  DispatchInfoHack header;
  header.type = DispatchType::Error;
  header.error.completionHandlerId = completionHandlerId;
  header.error.errorCode = errorCode;
  header.error.errorMsg = text;
  send(withHeader(newPacket(), header));
}

// The handler is moved out and erased under the lock, so for any id only the first caller gets it
// and later calls get null.
Common::SmartPtr<IInternalCompletionHandler> PacketFactory::retrieveCompletionHandler(
    const int& completionHandlerId) {
  LOG4CXX_TRACE(logger(), "retrieveCompletionHandler(" << completionHandlerId << " )");
  Common::SmartPtr<IInternalCompletionHandler> handler;
  Common::ScopedLock guard(lock);
  auto found = completionHandlers.find(completionHandlerId);
  if (found != completionHandlers.end()) {
    handler = std::move(found->second);
    completionHandlers.erase(found);
  }
  return handler;
}

void PacketFactory::send(PacketPtr packet) { connection->send(std::move(packet)); }

IConnection* PacketFactory::getConnection() { return connection.get(); }

// `dropped` is declared before `guard`, so the swapped-out handlers are released after the lock is
// freed. Each handler's abandon runs with the lock held. Once `abandoned` is set,
// createRequestPacket refuses invocations.
void PacketFactory::abandonCompletionHandlers() {
  // The handlers are dropped after the lock: the last reference to a
  // handler may hold a result context whose release reaches other parts.
  std::map<int, Common::SmartPtr<IInternalCompletionHandler>> dropped;
  Common::ScopedLock guard(lock);
  abandoned = true;
  for (auto& entry : completionHandlers) entry.second->abandon();
  dropped.swap(completionHandlers);
}

// The lock is mutable so this const method can take it.
std::size_t PacketFactory::pendingCount() const {
  Common::ScopedLock guard(lock);
  return completionHandlers.size();
}

}  // namespace ZUVI
