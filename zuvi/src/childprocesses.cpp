// The process manager, the child process factory and the slave loop as the
// core uses them.
#include "childprocesses.h"

#include <log4cxx/logger.h>

#include <cstdlib>
#include <exception>

#include "zuvi/objectregistrar.h"
#include "zuvi/remoteobject.h"

namespace ZUVI {

namespace {

// Each logger is looked up once, on first use: a function-local static is initialised exactly
// once, even when several threads reach it together.
log4cxx::LoggerPtr childLogger() {
  static log4cxx::LoggerPtr instance = log4cxx::Logger::getLogger("ZUVI.ChildProcess");
  return instance;
}

log4cxx::LoggerPtr slaveLogger() {
  static log4cxx::LoggerPtr instance = log4cxx::Logger::getLogger("ZUVI.BaseSlave");
  return instance;
}

// An unset variable yields the empty string, so BaseSlave never builds a std::string from a null
// pointer. A variable that is set but empty reads the same as an unset one.
std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

ISpawnedProcess::~ISpawnedProcess() = default;
IProcessManager::~IProcessManager() = default;
IChildProcessFactory::~IChildProcessFactory() = default;
ISlaveProcess::~ISlaveProcess() = default;

ProcessManager::ProcessManager(ICore* owner) : core(owner) {}

ProcessManager::~ProcessManager() = default;

void ProcessManager::shutdown() {
  LOG4CXX_TRACE(childLogger(), "shutdown()");
  Common::SmartPtr<ICore> released;  // after the lock
  Common::ScopedLock guard(lock);
  // The swap leaves `core` null, so a second call releases nothing. `released` is declared before
  // `guard`, so it is destroyed after the lock is let go, and the core's reference is dropped
  // outside the lock.
  released.swap(core);
}

ChildProcessFactory::ChildProcessFactory(ICore* owner, const char* master)
    : core(owner), masterName(master != nullptr ? master : "") {}

ChildProcessFactory::~ChildProcessFactory() = default;

void ChildProcessFactory::terminate() {
  LOG4CXX_TRACE(childLogger(), "terminate()");
  Common::SmartPtr<ICore> released;  // after the lock
  Common::ScopedLock guard(lock);
  // Only the core reference is dropped, in the same order as in ProcessManager::shutdown;
  // masterName keeps its text.
  released.swap(core);
}

BaseSlave::BaseSlave(ICore* owner, ISlaveProcess* application)
    : masterURI(environment("JYX_MASTER_URI")),
      masterName(environment("JYX_MASTER_NAME")),
      processId(environment("JYX_PROCID")),
      core(owner),
      slaveProcess(application) {}

BaseSlave::~BaseSlave() = default;

int BaseSlave::run() {
  LOG4CXX_TRACE(slaveLogger(), "run");
  Common::SmartPtr<IRemoteObject> master;
  try {
    LOG4CXX_TRACE(slaveLogger(),
                  "requesting object '" << masterName << "' @ '" << masterURI << "'");
    // A null option is passed. A failure to reach the master's register or to look the name up
    // lands in the catch below as -4. Exceptions not derived from std::exception leave run.
    Common::SmartPtr<IObjectRegister> registry(
        core->getRemoteObjectRegister(masterURI.c_str(), nullptr));
    master = registry->lookupRemoteObject(masterName.c_str());
  } catch (const std::exception& e) {
    LOG4CXX_ERROR(slaveLogger(), "run: " << e.what());
    return -4;
  }
  // A lookup that returns null instead of throwing ends with 0, so callers can tell "no such
  // master" (0) from "lookup failed" (-4).
  if (!master) {
    LOG4CXX_ERROR(slaveLogger(),
                  "error: unable to retrieve master with name '" << masterName << "'");
    return 0;
  }
  // Registering with the master needs the master and slave interfaces of
  // the child-process layer.
  LOG4CXX_ERROR(slaveLogger(), "run: registering with a master is not available");
  return -3;
}

}  // namespace ZUVI
