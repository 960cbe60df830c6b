// The members of a core that the layers above it provide: the dispatcher,
// the connection store, the heartbeat monitor thread and the child-process
// members.
//
// The core reaches them only through the classes and factory functions
// below. PacketDispatcher is what the core and the connections ask of the
// dispatcher (dispatch/packetdispatcher.h implements it).
// ConnectionStoreBase is what the core asks of its connection store (the
// network store derives from it); the store factory can be replaced, which
// is how a process without the network layer, or a test that joins cores
// in memory, supplies its own. The default store is the network
// store (connection/connectionstore.h), which loads the network module when
// the core starts it. The heartbeat monitor thread is always the real one
// (heartbeat/heartbeatmonitorthread.h), and the process manager and the
// child process factory are those of process/. All are made in
// ../wiring.cpp, so the core includes nothing of the layers above it, nor
// of process/.
#ifndef ZUVI_SRC_CORE_COREPARTS_H_
#define ZUVI_SRC_CORE_COREPARTS_H_

#include <cstdint>

#include "common/refcnt.h"
#include "common/smartptr.h"
#include "zuvi/core.h"
#include "zuvi/export.h"
#include "zuvi/packetprotocol.h"

namespace ZUVI {

class Core;
class DispatchCredit;
class IChildProcessFactory;
class IConfig;
class IConnectionService;
class IDispatchContext;
class IHeartbeatMonitor;
class IHeartbeatMonitorCallback;
class IObject;
class IPacket;
class IProcessManager;
class IRemoteObject;
class IResourceResolver;
class ISlaveProcess;
class ObjectRegistry;
class PacketConnection;
class ServingPool;

// The serving side's threads of one core: it routes received packets to the
// pools of dispatcher threads that objects are activated in. Its
// operations may run on any thread at once.
class ZUVI_EXPORT PacketDispatcher : public virtual Common::IRefCnt {
 public:
  // Starts the packet handler and the pools; a failure leaves what was
  // started running until stopProcessing.
  virtual void startProcessing() = 0;
  // Stops and joins the pools and the packet handler; safe to repeat.
  virtual void stopProcessing() = 0;
  // Routes a received packet (taken over) on the calling thread, with its
  // connection's context and the credit it holds against its connection's
  // bounds (dispatch/packetqueue.h; may be null). Blocks on nothing but
  // short locks; throws nothing.
  virtual void route(PacketPtr packet, IDispatchContext* context,
                     DispatchCredit* credit = nullptr) = 0;
  // Like route, but on the packet-handler thread.
  virtual void dispatch(PacketPtr packet, IDispatchContext* context,
                        DispatchCredit* credit = nullptr) = 0;
  // Makes and starts a named pool; InvalidUseException for no threads, a
  // name taken, or once stopped.
  virtual void createPool(const char* name, std::uint64_t threads) = 0;
  // Stops and forgets a pool; an unknown name is ignored, the stock pools
  // ("Default", "Priority") throw InvalidUseException.
  virtual void removePool(const char* name) = 0;
  // The pool of that name, to activate objects in; InvalidUseException when
  // there is none.
  virtual Common::SmartPtr<ServingPool> getPool(const char* name) = 0;

 protected:
  ~PacketDispatcher() override;
};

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

// Makes the dispatcher of a core being built, with `threads` threads in its
// "Default" pool and the configuration's dispatcher thread scope and
// CoInitModel around each of its threads.
ZUVI_EXPORT PacketDispatcher* createPacketDispatcher(int threads, IConfig* config, Core* core,
                                                     ObjectRegistry* registry);

// What stands between the core and the child processes it manages.
class ZUVI_EXPORT ChildProcessesBase : public virtual Common::IRefCnt {
 public:
  // Borrowed; this object keeps them while it lives.
  virtual IProcessManager* getProcessManager() const = 0;
  virtual IChildProcessFactory* getChildProcessFactory() const = 0;
  // Ends the factory's children and lets no more start
  // (ChildProcessFactory::terminate); repeatable.
  virtual void terminateChildren() = 0;
  // Shuts the process manager down (ProcessManager::shutdown).
  virtual void shutdownManager() = 0;

 protected:
  ~ChildProcessesBase() override;
};

// Makes the process manager and the child process factory (master name
// "SlaveDriver") of a core being built.
ZUVI_EXPORT ChildProcessesBase* createChildProcesses(ICore* core);
// Runs this process as the slave of its master (ICore::run).
ZUVI_EXPORT int runSlave(ICore* core, ISlaveProcess* slaveProcess);

}  // namespace ZUVI

#endif  // ZUVI_SRC_CORE_COREPARTS_H_
