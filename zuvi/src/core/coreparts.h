// The members of a core that the connection layer and the packet encodings
// provide: the connection store and the heartbeat monitor thread.
//
// The core reaches them only through the classes and factory functions
// below. ConnectionStoreBase is what the core asks of its connection store
// (the network store derives from it); the store factory can be replaced,
// which is how a process without the network layer, or a test that joins
// cores in memory, supplies its own. The default store is the network
// store (connection/connectionstore.h), which loads the network module when
// the core starts it. The heartbeat monitor thread is always the real one
// (heartbeat/heartbeatmonitorthread.h). Both are made in ../wiring.cpp, so
// the core includes nothing of the layers above it.
#ifndef ZUVI_SRC_CORE_COREPARTS_H_
#define ZUVI_SRC_CORE_COREPARTS_H_

#include "common/refcnt.h"
#include "common/smartptr.h"
#include "zuvi/core.h"
#include "zuvi/export.h"
#include "zuvi/packetprotocol.h"

namespace ZUVI {

class IConfig;
class IConnectionService;
class IHeartbeatMonitor;
class IHeartbeatMonitorCallback;
class IObject;
class IRemoteObject;
class IResourceResolver;
class PacketConnection;
class PacketDispatcher;

class ZUVI_EXPORT ConnectionStoreBase : public virtual Common::IRefCnt {
 public:
  // InvalidUseException "packet protocol '<name>' already registered" for a
  // name that is taken.
  virtual void registerPacketProtocol(IPacketProtocol* protocol) = 0;
  // The protocol of exactly that name (a counted reference), or null.
  virtual Common::SmartPtr<IPacketProtocol> getPacketProtocol(const char* name) = 0;
  virtual void startup() = 0;
  // Closes every connection (graceful: each flushes its writes for up to a
  // second) and listen service and forgets the protocols.
  virtual void shutdown(bool graceful) = 0;
  // The connection to `uri` (scheme, authority and path), cached or new.
  virtual Common::SmartPtr<PacketConnection> obtainConnection(const char* uri,
                                                              const char* option) = 0;
  // Registers this process at its parent's gateway.
  virtual void provideConnection(const char* cookie, const char* gatewayURI,
                                 const char* option) = 0;
  virtual IConnectionService* startListenService(const char* bindURI, const char* option) = 0;
  virtual IConnectionService* getListenService(const char* bindURI) = 0;
  virtual void stopListenServices() = 0;

 protected:
  ~ConnectionStoreBase() override;
};

class ZUVI_EXPORT HeartbeatMonitorThreadBase : public virtual Common::IRefCnt {
 public:
  virtual void startMonitoring() = 0;
  // Stops and joins the thread and drops every monitor.
  virtual void stopMonitoring() = 0;
  // pollDelay -1 means the configuration's HeartbeatPollDelay.
  virtual IHeartbeatMonitor* addMonitor(IObject* object, IRemoteObject* remote,
                                        IHeartbeatMonitorCallback* callback, void* payload,
                                        int pollDelay) = 0;

 protected:
  ~HeartbeatMonitorThreadBase() override;
};

// Makes the connection store of a core being built. `resolver` is the
// application's (null: the default resolution).
using ConnectionStoreFactory = ConnectionStoreBase* (*)(ICore* core, IConfig* config,
                                                        PacketDispatcher* dispatcher,
                                                        IResourceResolver* resolver);

// Replaces the factory used by cores built from now on (null restores the
// default) and returns the one it replaced. Not synchronised with core
// construction: set it before cores are built.
ZUVI_EXPORT ConnectionStoreFactory setConnectionStoreFactory(ConnectionStoreFactory factory);
ZUVI_EXPORT ConnectionStoreBase* createConnectionStore(ICore* core, IConfig* config,
                                                       PacketDispatcher* dispatcher,
                                                       IResourceResolver* resolver);
ZUVI_EXPORT HeartbeatMonitorThreadBase* createHeartbeatMonitorThread(IConfig* config);

}  // namespace ZUVI

#endif  // ZUVI_SRC_CORE_COREPARTS_H_
