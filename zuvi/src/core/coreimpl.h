// ZUVI::Core: the remote-invocation core of one process.
//
// Builds its members in a fixed order (registry, dispatcher, statistics,
// local object store, connection store, dispatcher threads, the two
// registered service objects, packet protocols, network start, heartbeat
// thread, process manager, child process factory, remote store manager) and
// shuts them down in the reverse order. Every operation copies the member
// record under the core lock and works on the copy, so operations never wait
// for each other here and a member lives while any operation uses it; once
// shut down, the record is gone and operations fail with
// InvalidUseException "core was already deinitialized". Logger
// "ZUVI.Core.Core".
#ifndef ZUVI_SRC_CORE_COREIMPL_H_
#define ZUVI_SRC_CORE_COREIMPL_H_

#include <memory>

#include "common/lock.h"
#include "common/smartptr.h"
#include "zuvi/core.h"
#include "zuvi/export.h"

namespace ZUVI {

class ChildProcessesBase;
class ConnectionStoreBase;
class HeartbeatMonitorThreadBase;
class IPacketExtractor;
class IPacketInserter;
class IPacketProtocol;
class LocalObjectStore;
class ObjectRegistry;
class PacketDispatcher;
class RemoteObjectStoreManager;
class Statistics;
class StatisticsProvider;

class ZUVI_EXPORT Core : public ICore2 {
 public:
  // The members, each a counted reference; copying takes one more
  // reference to each.
  struct Members {
    Common::SmartPtr<PacketDispatcher> dispatcher;
    Common::SmartPtr<ObjectRegistry> registry;
    Common::SmartPtr<ConnectionStoreBase> connectionStore;
    Common::SmartPtr<LocalObjectStore> localObjectStore;
    Common::SmartPtr<RemoteObjectStoreManager> remoteObjectStoreManager;
    Common::SmartPtr<IPacketProtocol> jsonProtocol;
    Common::SmartPtr<IPacketProtocol> binaryProtocol;
    Common::SmartPtr<HeartbeatMonitorThreadBase> heartbeatMonitorThread;
    Common::SmartPtr<IConfig> config;
    Common::SmartPtr<ChildProcessesBase> childProcesses;
    Common::SmartPtr<StatisticsProvider> statisticsProvider;
    Common::SmartPtr<Statistics> statistics;
  };

  // Builds and starts a core; on failure stops what was started and
  // rethrows. The result carries no reference for the caller.
  static Core* create(IResourceResolver* resolver, IConfig* config);

  void shutdown(bool graceful) override;
  IRemoteObject* uri2object(const char* szURI, const char* option) override;
  void activate(ISkeletonObject* hostedObj, const char* file, int line) override;
  void deactivate(ISkeletonObject* hostedObj) override;
  IConnectionService* startListenService(const char* szBindURI, const char* option) override;
  IConnectionService* getListenService(const char* szBindURI) const override;
  void stopListenServices() override;
  IObjectRegister* getRemoteObjectRegister(const char* szURI, const char* option) override;
  IObjectRegistrar* getObjectRegistrar() override;
  IHeartbeatMonitor* addHeartbeatMonitor(IObject* object, IRemoteObject* remote,
                                         IHeartbeatMonitorCallback* callback,
                                         void* payload) override;
  void storeRecord(const IRecord* record, std::vector<unsigned char>& out,
                   const char* szPacketProtocol) override;
  void loadRecord(IRecord* record, const std::vector<unsigned char>& in,
                  const char* szPacketProtocol) override;
  const IConfig* getConfig() const override;
  void registerAtGateway() override;
  IProcessManager* getProcessManager() const override;
  IChildProcessFactory* getChildProcessFactory() const override;
  int run(ISlaveProcess* slaveProcess) override;
  IRemoteObject* createRemoteObject(IConnection* connection, const int& objectId) override;

  void activateInPool(ISkeletonObject* hostedObj, const char* poolName, const char* file,
                      int line) override;
  void startThreadPool(const char* poolName, std::uint64_t threads) override;
  void stopThreadPool(const char* poolName) override;

  virtual IRemoteObject* extractRemoteObject(IPacketExtractor& extractor, const int& field);
  virtual void insertSkeletonObject(IPacketInserter& inserter, const int& field, IObject* object);

  // Borrowed; the member record keeps them.
  Statistics* getStatistics() const;
  // The dispatcher that connections hand their received packets to.
  PacketDispatcher* getPacketDispatcher() const;

 protected:
  ~Core() override;

 private:
  Core();
  // The construction steps; throws with the started members still in the
  // record.
  void build(IResourceResolver* resolver, IConfig* config);
  // Stops what a failed build started, in reverse order, and drops the
  // record.
  void abandonBuild() noexcept;
  // A copy of the member record; InvalidUseException when shut down.
  Members members() const;

  mutable Common::Lock lock;
  std::unique_ptr<Members> record;  // lock
  bool dispatcherStarted = false;   // build only
  bool storeStarted = false;        // build only
  bool heartbeatStarted = false;    // build only
};

}  // namespace ZUVI

#endif  // ZUVI_SRC_CORE_COREIMPL_H_
