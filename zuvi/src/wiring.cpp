// Wires the layers of the library together: the core's members that the
// connection and heartbeat layers provide, made through the factories the
// core declares (core/coreparts.h). The one source that sees the core and
// the layers above it; the core itself includes none of them. The packet
// protocols come from the encodings themselves (core/encodings.h).
#include "connection/connectionstore.h"
#include "core/coreparts.h"
#include "heartbeat/heartbeatmonitorthread.h"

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

}  // namespace ZUVI
