// ZUVI::RemoteInvocationContext and the process-wide thread-local slot of
// the current context.
#include "core/invocationcontext.h"

#include <utility>

#include "common/threadlocalstorage.h"
#include "core/coreimpl.h"
#include "core/packetfactory.h"
#include "zuvi/packet.h"

namespace ZUVI {

namespace {

// Made when the library is loaded, destroyed when it is unloaded.
Common::ThreadLocalStorage currentSlot;

}  // namespace

IRemoteInvocationContext::~IRemoteInvocationContext() = default;

// Hands out the raw pointer held in this thread's slot and takes no reference, so the result is
// usable only while whoever set the slot keeps that context alive.
IRemoteInvocationContext* IRemoteInvocationContext::current() {
  return RemoteInvocationContext::currentContext();
}

RemoteInvocationContext* RemoteInvocationContext::currentContext() {
  return static_cast<RemoteInvocationContext*>(currentSlot.get());
}

// Stores the pointer without adding a reference and overwrites whatever was there; nested use
// relies on CurrentContextScope saving and restoring the earlier value.
void RemoteInvocationContext::setCurrentContext(RemoteInvocationContext* context) {
  currentSlot.set(context);
}

// The packet is moved in, leaving the caller's PacketPtr empty; core and dispatchContext are
// SmartPtr members, so the context holds references to both.
RemoteInvocationContext::RemoteInvocationContext(Core* owner, PacketPtr packet,
                                                 IDispatchContext* context)
    : core(owner), dispatchContext(context), incoming(std::move(packet)) {}

RemoteInvocationContext::~RemoteInvocationContext() = default;

ICore* RemoteInvocationContext::getCore() { return core.get(); }

IPacket* RemoteInvocationContext::getIncomingPacket() { return incoming.get(); }

IPacket* RemoteInvocationContext::getResponsePacket() { return response.get(); }

// A context made without a dispatch context has no connection and yields null.
IConnection* RemoteInvocationContext::getConnection() {
  return dispatchContext ? dispatchContext->getConnection() : nullptr;
}

void RemoteInvocationContext::setResponsePacket(PacketPtr packet) { response = std::move(packet); }

// Moving out leaves `response` empty, so getResponsePacket returns null afterwards and the context
// no longer releases that packet.
PacketPtr RemoteInvocationContext::takeResponsePacket() { return std::move(response); }

}  // namespace ZUVI
