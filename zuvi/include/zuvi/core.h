// ZUVI::ICore: the remote-invocation core of one process, as applications
// and other libraries see it.
//
// The core activates served objects, opens listen services, makes remote
// objects for URIs and connections, and owns every per-process part of the
// library. Objects it returns carry no reference for the caller, who holds
// them in a Common::SmartPtr to keep them; create the core with
// createInstance from a configuration (standardConfig gives the defaults).
//
// The operations below throw InvalidUseException for a null pointer or text
// argument that they require, and, once shutdown has taken the core's
// members, "core was already deinitialized". They may be called from any
// thread, served methods included; those that block say so.
//
//   uri2object          returns a new remote object, or null; blocks while
//                       it connects
//   shutdown            blocks until the members are stopped
//   deactivate          does not wait for calls already running
//   startListenService  returns the new service, owned by the core
//   getListenService    returns the core's service, or null
#ifndef ZUVI_CORE_H_
#define ZUVI_CORE_H_

#include <cstdint>
#include <vector>

#include "common/refcnt.h"
#include "zuvi/export.h"

namespace ZUVI {

class IChildProcessFactory;
class IConfig;
class IConnection;
class IConnectionService;
class IHeartbeatMonitor;
class IHeartbeatMonitorCallback;
class IObject;
class IObjectRegister;
class IObjectRegistrar;
class IProcessManager;
class IRecord;
class IRemoteObject;
class IResourceResolver;
class ISkeletonObject;
class ISlaveProcess;
class IVersion;

class ZUVI_EXPORT ICore : public virtual Common::IRefCnt {
 public:
  // A new core built from `config` (which it keeps, not copies); a null
  // resolver means the default one. Throws InvalidUseException for a null
  // config.
  static ICore* createInstance(IResourceResolver* resolver, IConfig* config);
  // A new configuration with every key at its default; the caller takes the
  // first reference.
  static IConfig* standardConfig();
  // A new description of the library's version.
  static IVersion* version();

  // Stops the members in the reverse order of their start: the child
  // processes, the heartbeat thread, every connection and listen service
  // (graceful: each connection first flushes its writes, for up to a second),
  // the protocols, the served statistics and object store, and the
  // dispatcher threads, which it joins. Blocks until all that is done; from
  // a served method it returns while that method's own dispatcher thread
  // still runs (the thread leaves when the method returns). A second call,
  // also one that overlaps the first, throws InvalidUseException.
  virtual void shutdown(bool graceful) = 0;
  // A new remote object (no reference for the caller) for the object whose
  // id the query of `szURI` holds ("tcp://host:port/resource?17"), on the
  // core's connection to the URI's scheme, authority and path: the cached
  // one, or a new one made now. Making it blocks the caller for the connect
  // (up to ConnectTimeout), the handshake and the redirects it answers with.
  // Null when the query holds no id or the id 0, after the connection has
  // been made and cached all the same. A failed connect or handshake throws
  // (RemoteException for a refusal, TimeOutException, RuntimeException);
  // a URI without "://" throws net::RuntimeException; a URI whose host is an
  // any-interface address throws InvalidUseException.
  virtual IRemoteObject* uri2object(const char* szURI, const char* option) = 0;
  // Registers the object with a new object id in the "Default" pool; file
  // and line name the caller's source position (null and 0 are allowed).
  virtual void activate(ISkeletonObject* hostedObj, const char* file, int line) = 0;
  // Removes the object from the core's registry, so calls that arrive from
  // now on are answered as for an unknown object; calls already dispatched
  // to it run to their end (this does not wait for them). The registry's
  // reference is dropped before it returns. InvalidUseException when the
  // object is not activated in this core.
  virtual void deactivate(ISkeletonObject* hostedObj) = 0;
  // Binds `szBindURI` ("tcp://127.0.0.1:0" picks a free port) and returns the
  // new service, which the core holds until stopListenServices or shutdown;
  // the caller gets no reference. Does not block beyond the bind.
  // InvalidUseException when the core's network is not started or a service
  // of this core is already bound to the same local URI; a bind failure
  // throws the network module's exception.
  virtual IConnectionService* startListenService(const char* szBindURI, const char* option) = 0;
  // The service whose local URI (IConnectionService::getLocalURI, the real
  // port filled in) is exactly `szBindURI`, or null; the core keeps the
  // only reference. Does not block.
  virtual IConnectionService* getListenService(const char* szBindURI) const = 0;
  // Closes every listen service and blocks until each has left the core;
  // connections already accepted stay open.
  virtual void stopListenServices() = 0;
  virtual IObjectRegister* getRemoteObjectRegister(const char* szURI, const char* option) = 0;
  virtual IObjectRegistrar* getObjectRegistrar() = 0;
  virtual IHeartbeatMonitor* addHeartbeatMonitor(IObject* object, IRemoteObject* remote,
                                                 IHeartbeatMonitorCallback* callback,
                                                 void* payload) = 0;
  virtual void storeRecord(const IRecord* record, std::vector<unsigned char>& out,
                           const char* szPacketProtocol) = 0;
  virtual void loadRecord(IRecord* record, const std::vector<unsigned char>& in,
                          const char* szPacketProtocol) = 0;
  virtual const IConfig* getConfig() const = 0;
  virtual void registerAtGateway() = 0;
  virtual IProcessManager* getProcessManager() const = 0;
  virtual IChildProcessFactory* getChildProcessFactory() const = 0;
  virtual int run(ISlaveProcess* slaveProcess) = 0;
  // A new remote object for `objectId` on `connection`; null for a null
  // connection or the id 0.
  virtual IRemoteObject* createRemoteObject(IConnection* connection, const int& objectId) = 0;

 protected:
  ~ICore() override;
};

// Named dispatcher pools. The dispatcher's table of pools has a lock of its
// own, so these operations may come from any thread at once, served methods
// included, and overlap with the calls being routed to the pools.
class ZUVI_EXPORT ICore2 : public virtual ICore {
 public:
  // Like activate, in the pool named exactly `poolName`; InvalidUseException
  // when there is no such pool.
  virtual void activateInPool(ISkeletonObject* hostedObj, const char* poolName, const char* file,
                              int line) = 0;
  // Creates and starts a pool of `threads` threads; InvalidUseException when
  // the name exists, for no threads, and once the core is shut down.
  virtual void startThreadPool(const char* poolName, std::uint64_t threads) = 0;
  // Stops and removes a pool: calls still queued in it are not served, and
  // it blocks until its threads have finished the calls they run, except,
  // from a method served in that pool, the caller's own thread, which leaves
  // once the method returns. Objects still activated in the pool stay
  // registered, but nothing serves them. "Default" and "Priority" cannot be
  // removed (InvalidUseException); an unknown name is ignored.
  virtual void stopThreadPool(const char* poolName) = 0;

 protected:
  ~ICore2() override;
};

}  // namespace ZUVI

#endif  // ZUVI_CORE_H_
