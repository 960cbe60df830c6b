// The factories of the core's members that other layers provide: the
// network connection store, the heartbeat thread and the packet protocols.
#include "core/coreparts.h"

#include "binenc/packetprotocol.h"
#include "connection/connectionstore.h"
#include "heartbeat/heartbeatmonitorthread.h"
#include "jsonenc/packetprotocol.h"

namespace ZUVI {

namespace {

// The network store: connections over the network module.
ConnectionStoreBase* defaultConnectionStore(ICore* core, IConfig* config,
                                            PacketDispatcher* dispatcher,
                                            IResourceResolver* resolver) {
  return new ConnectionStore(core, config, dispatcher, resolver);
}

ConnectionStoreFactory storeFactory = defaultConnectionStore;

}  // namespace

ConnectionStoreBase::~ConnectionStoreBase() = default;
HeartbeatMonitorThreadBase::~HeartbeatMonitorThreadBase() = default;

ConnectionStoreFactory setConnectionStoreFactory(ConnectionStoreFactory factory) {
  ConnectionStoreFactory previous = storeFactory;
  storeFactory = factory != nullptr ? factory : defaultConnectionStore;
  return previous;
}

ConnectionStoreBase* createConnectionStore(ICore* core, IConfig* config,
                                           PacketDispatcher* dispatcher,
                                           IResourceResolver* resolver) {
  return storeFactory(core, config, dispatcher, resolver);
}

HeartbeatMonitorThreadBase* createHeartbeatMonitorThread(IConfig* config) {
  return new HeartbeatMonitorThread(config);
}

IPacketProtocol* createJsonPacketProtocol(ICore* core, const char* charSet, int maxPacketSize) {
  return new JsonEncoding::PacketProtocol(core, charSet, maxPacketSize);
}

IPacketProtocol* createBinaryPacketProtocol(ICore* core, int bufferSize, const char* charSet,
                                            int maxPacketSize) {
  return new BinaryEncoding::PacketProtocol(core, bufferSize, charSet, maxPacketSize);
}

}  // namespace ZUVI
