// ZUVI::RemoteInvocationContext and the process-wide thread-local slot of
// the current context.
#include "core/invocationcontext.h"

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

IRemoteInvocationContext* IRemoteInvocationContext::current() {
  return RemoteInvocationContext::currentContext();
}

RemoteInvocationContext* RemoteInvocationContext::currentContext() {
  return static_cast<RemoteInvocationContext*>(currentSlot.get());
}

void RemoteInvocationContext::setCurrentContext(RemoteInvocationContext* context) {
  currentSlot.set(context);
}

RemoteInvocationContext::RemoteInvocationContext(Core* owner, IPacket* packet,
                                                 IDispatchContext* context)
    : core(owner), incoming(packet), response(nullptr), dispatchContext(context) {}

RemoteInvocationContext::~RemoteInvocationContext() {
  if (response != nullptr) response->release();
  if (incoming != nullptr) incoming->release();
}

ICore* RemoteInvocationContext::getCore() { return core.get(); }

IPacket* RemoteInvocationContext::getIncomingPacket() { return incoming; }

IPacket* RemoteInvocationContext::getResponsePacket() { return response; }

IConnection* RemoteInvocationContext::getConnection() {
  return dispatchContext ? dispatchContext->getConnection() : nullptr;
}

void RemoteInvocationContext::setResponsePacket(IPacket* packet) {
  IPacket* old = response;
  response = packet;
  if (old != nullptr && old != packet) old->release();
}

IPacket* RemoteInvocationContext::takeResponsePacket() {
  IPacket* packet = response;
  response = nullptr;
  return packet;
}

}  // namespace ZUVI
