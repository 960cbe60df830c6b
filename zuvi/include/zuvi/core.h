// ZUVI::ICore: the remote-invocation core of one process, as applications
// and other libraries see it.
//
// The core activates served objects, opens listen services, makes remote
// objects for URIs and connections, and owns every per-process part of the
// library. Objects it returns carry no reference for the caller, who holds
// them in a Common::SmartPtr to keep them; create the core with
// createInstance from a configuration (standardConfig gives the defaults).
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

  virtual void shutdown(bool graceful) = 0;
  virtual IRemoteObject* uri2object(const char* szURI, const char* option) = 0;
  // Registers the object with a new object id in the "Default" pool; file
  // and line name the caller's source position (null and 0 are allowed).
  virtual void activate(ISkeletonObject* hostedObj, const char* file, int line) = 0;
  virtual void deactivate(ISkeletonObject* hostedObj) = 0;
  virtual IConnectionService* startListenService(const char* szBindURI, const char* option) = 0;
  virtual IConnectionService* getListenService(const char* szBindURI) const = 0;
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

// Named dispatcher pools. The pool operations must not overlap with each
// other (the dispatcher's table of pools has no lock of its own).
class ZUVI_EXPORT ICore2 : public virtual ICore {
 public:
  // Like activate, in the pool named exactly `poolName`; InvalidUseException
  // when there is no such pool.
  virtual void activateInPool(ISkeletonObject* hostedObj, const char* poolName, const char* file,
                              int line) = 0;
  // Creates and starts a pool of `threads` threads; InvalidUseException when
  // the name exists.
  virtual void startThreadPool(const char* poolName, std::uint64_t threads) = 0;
  // Stops and removes a pool; "Default" and "Priority" cannot be removed, an
  // unknown name is ignored.
  virtual void stopThreadPool(const char* poolName) = 0;

 protected:
  ~ICore2() override;
};

}  // namespace ZUVI

#endif  // ZUVI_CORE_H_
