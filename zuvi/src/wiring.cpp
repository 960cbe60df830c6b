// Wires the layers of the library together: the core's members that the
// dispatch, connection, heartbeat and process layers provide, made through
// the factories the core declares (core/coreparts.h). The one source that
// sees the core and the layers above it; the core itself includes none of
// them. The packet protocols come from the encodings themselves
// (core/encodings.h).
#include "connection/connectionstore.h"
#include "core/coreparts.h"
#include "dispatch/packetdispatcher.h"
#include "heartbeat/heartbeatmonitorthread.h"
#include "process/baseslave.h"
#include "process/childprocessfactory.h"
#include "process/processmanager.h"
#include "zuvi/config.h"

namespace ZUVI {

namespace {

// The network store: connections over the network module.
ConnectionStoreBase* defaultConnectionStore(ICore* core, IConfig* config,
                                            PacketDispatcher* dispatcher,
                                            IResourceResolver* resolver) {
  return new ConnectionStore(core, config, dispatcher, resolver);
}

ConnectionStoreFactory storeFactory = defaultConnectionStore;

// The process manager and the child process factory of one core.
class ChildProcesses : public ChildProcessesBase {
 public:
  explicit ChildProcesses(ICore* core) : manager(new ProcessManager(core)) {
    try {
      factory = new ChildProcessFactory(core, "SlaveDriver");
    } catch (...) {
      manager->shutdown();
      throw;
    }
  }

  IProcessManager* getProcessManager() const override { return manager.get(); }
  IChildProcessFactory* getChildProcessFactory() const override { return factory.get(); }
  void terminateChildren() override { factory->terminate(); }
  void shutdownManager() override { manager->shutdown(); }

 protected:
  ~ChildProcesses() override = default;

 private:
  Common::SmartPtr<ProcessManager> manager;
  Common::SmartPtr<ChildProcessFactory> factory;
};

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

PacketDispatcher* createPacketDispatcher(int threads, IConfig* config, Core* core,
                                         ObjectRegistry* registry) {
  Common::SmartPtr<IDispatcherThreadScope> scope(new DefaultDispatcherThreadScope(
      config->getDispatcherThreadScope(), config->getCoInitModel()));
  return new PacketDispatcherImpl(threads, scope.get(), core, registry);
}

ChildProcessesBase* createChildProcesses(ICore* core) { return new ChildProcesses(core); }

int runSlave(ICore* core, ISlaveProcess* slaveProcess) {
  Common::SmartPtr<BaseSlave> slave(new BaseSlave(core, slaveProcess));
  return slave->run();
}

}  // namespace ZUVI
