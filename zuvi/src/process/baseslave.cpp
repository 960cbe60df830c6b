// The slave loop (see baseslave.h).
#include "process/baseslave.h"

#include <log4cxx/logger.h>

#include <cstdlib>
#include <exception>

#include "values/localetext.h"
#include "zuvi/core.h"
#include "zuvi/objectregistrar.h"
#include "zuvi/remoteobject.h"

namespace ZUVI {

namespace {

const log4cxx::LoggerPtr& logger() {
  static const log4cxx::LoggerPtr instance = log4cxx::Logger::getLogger("ZUVI.BaseSlave");
  return instance;
}

// An unset variable gives empty text, so a missing JYX_MASTER_URI or JYX_PROCID reaches run as an
// empty string instead of failing here.
std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

ISlaveProcess::~ISlaveProcess() = default;

BaseSlave::BaseSlave(ICore* owner, ISlaveProcess* application)
    : masterURI(environment("JYX_MASTER_URI")),
      masterName(environment("JYX_MASTER_NAME")),
      processId(environment("JYX_PROCID")),
      core(owner),
      slaveProcess(application),
      condition(lock) {}

BaseSlave::~BaseSlave() = default;

// Activates this slave first so the master can call it, looks up the master, then registers and
// blocks until terminate or a failed heartbeat; the returned code is exitCode as it stands at the
// end.
int BaseSlave::run() {
  LOG4CXX_TRACE(logger(), "run");
  try {
    core->activate(this, __FILE__, __LINE__);
    LOG4CXX_TRACE(logger(), "requesting object '" << masterName << "' @ '" << masterURI << "'");
    Common::SmartPtr<IObjectRegister> registry(
        core->getRemoteObjectRegister(masterURI.c_str(), nullptr));
    Common::SmartPtr<IRemoteObject> remote(registry->lookupRemoteObject(masterName.c_str()));
    // With no master, neither onStarted nor onStopped runs; the slave is still deactivated and run
    // returns kFailed.
    if (!remote) {
      // A failed lookup, like a master URI that cannot be reached.
      LOG4CXX_ERROR(logger(), "error: unable to retrieve master with name '" << masterName << "'");
      Common::ScopedLock guard(lock);
      exitCode = kFailed;
    } else {
      LOG4CXX_TRACE(logger(), "narrowing down the MasterStub");
      Common::SmartPtr<SlaveMaster::IMaster> master(SlaveMaster::MasterStub::create(remote.get()));
      slaveProcess->onStarted(core.get());
      LOG4CXX_TRACE(logger(), "registering with master");
      std::wstring id;
      // This throw reaches the outer handler after onStarted, so onStopped and deactivate are
      // skipped and run returns kFailed.
      if (!narrowToWide(processId.c_str(), id)) {
        throw InvalidUseException("JYX_PROCID cannot be read in the current locale", true);
      }
      bool registered = false;
      // A refused registration is logged and kept as kNotRegistered; onStopped and deactivate
      // still follow, with no waiting.
      try {
        master->registerSlave(this, id.c_str());
        registered = true;
      } catch (const std::exception& e) {
        LOG4CXX_ERROR(logger(), "run: " << e.what());
        Common::ScopedLock guard(lock);
        exitCode = kNotRegistered;
      }
      if (registered) awaitTermination(master.get(), remote.get(), id);
      slaveProcess->onStopped(core.get());
    }
    core->deactivate(this);
    return result();
  } catch (const std::exception& e) {
    LOG4CXX_ERROR(logger(), "run: " << e.what());
    // Drops any heartbeat monitor that awaitTermination set up before the exception.
    monitor = nullptr;
    Common::ScopedLock guard(lock);
    exitCode = kFailed;
    return kFailed;
  }
}

void BaseSlave::awaitTermination(SlaveMaster::IMaster* master, IRemoteObject* remote,
                                 const std::wstring& id) {
  LOG4CXX_TRACE(logger(), "setting up heartbeat monitoring");
  // From here the monitor calls heartbeatSuccess and heartbeatFail on this slave.
  monitor = core->addHeartbeatMonitor(master, remote, this, nullptr);
  LOG4CXX_TRACE(logger(), "awaiting termination signal");
  bool lost = false;
  {
    Common::ScopedLock guard(lock);
    while (!terminated) condition.Wait();
    lost = masterLost;
  }
  // Not under the lock: cancel waits for a heartbeat under way, whose
  // heartbeatFail takes it.
  if (!lost) {
    LOG4CXX_TRACE(logger(), "terminating heartbeat monitoring");
    monitor->cancel();
    LOG4CXX_INFO(logger(), "unregistering with master");
    master->unregisterSlave(id.c_str());
  }
  monitor = nullptr;
}

int BaseSlave::result() {
  Common::ScopedLock guard(lock);
  return exitCode;
}

void BaseSlave::terminate() {
  LOG4CXX_TRACE(logger(), "terminate");
  Common::ScopedLock guard(lock);
  // Only sets the flag; the exit code stays as it was.
  terminated = true;
  condition.Signal();
}

void BaseSlave::heartbeatSuccess(IObject*, void*) {
  LOG4CXX_TRACE(logger(), "heartbeatSuccess");
  slaveProcess->onMasterAlive();
}

// Called by the monitor when a heartbeat fails; onMasterLost runs with the lock still held.
bool BaseSlave::heartbeatFail(IObject*, void*) {
  LOG4CXX_TRACE(logger(), "heartbeatFail");
  Common::ScopedLock guard(lock);
  // The flags first: a throwing onMasterLost must not leave run waiting.
  terminated = true;
  masterLost = true;
  exitCode = kMasterLost;
  condition.Signal();
  slaveProcess->onMasterLost();
  return false;
}

void BaseSlave::heartbeatCancel(IObject*, void*) {}

}  // namespace ZUVI
