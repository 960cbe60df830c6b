// The child process factory and its children (see childprocessfactory.h).
#include "process/childprocessfactory.h"

#include <log4cxx/logger.h>

#include <exception>

#include "process/masterimpl.h"
#include "process/processstart.h"
#include "values/localetext.h"
#include "zuvi/config.h"
#include "zuvi/connection.h"
#include "zuvi/connectionservice.h"
#include "zuvi/core.h"
#include "zuvi/exception.h"
#include "zuvi/objectregistrar.h"
#include "zuvi/remoteobject.h"
#include "zuvi/uuid.h"

namespace ZUVI {

namespace {

// Built on the first call and shared afterwards; a function-local static is initialised once, even
// when several threads call at the same time.
const log4cxx::LoggerPtr& factoryLogger() {
  static const log4cxx::LoggerPtr instance =
      log4cxx::Logger::getLogger("ZUVI.Core.ChildProcessFactory");
  return instance;
}

const log4cxx::LoggerPtr& childLogger() {
  static const log4cxx::LoggerPtr instance = log4cxx::Logger::getLogger("ZUVI.ChildProcess");
  return instance;
}

// The master's service listens on the loopback interface, on a port of the
// system's choosing.
const char kMasterBindURI[] = "tcp://127.0.0.1/";

// Every path that finds the core gone after terminate ends here, so they all throw the same
// InvalidUseException.
[[noreturn]] void throwDeinitialized() {
  throw InvalidUseException("core was already deinitialized", true);
}

// Runs one step of withdrawing the master; a failure is logged, so that
// the others still run.
template <typename Step>
void withdraw(const char* what, Step step) {
  // Only std::exception is caught, so a step that throws anything else leaves withdraw and the
  // steps after it do not run.
  try {
    step();
  } catch (const std::exception& e) {
    LOG4CXX_WARN(factoryLogger(), "terminate: " << what << ": " << e.what());
  }
}

}  // namespace

IChildProcess::~IChildProcess() = default;
IChildProcessFactory::~IChildProcessFactory() = default;

// --- ChildProcessFactory ---

ChildProcessFactory::ChildProcessFactory(ICore* owner, const char* name)
    : core(owner), masterName(name != nullptr ? name : "") {}

ChildProcessFactory::~ChildProcessFactory() = default;

IChildProcess* ChildProcessFactory::createProcess(IProcessStartInfo* processStartInfo) {
  if (processStartInfo == nullptr) {
    throw InvalidUseException(
        "IChildProcessFactory::createProcess: argument 'processStartInfo' should not be null",
        true);
  }
  LOG4CXX_TRACE(factoryLogger(), "startProcess('" << programOf(processStartInfo) << "' )");
  // Made or found under the factory's lock, which is let go before the master's lock is taken
  // below, keeping the documented lock order.
  const Master m = startupMaster();
  // The 37 bytes hold the 36 characters of a textual UUID and the terminating null.
  char procId[37];
  generateUUID(procId);
  std::wstring id;
  narrowToWide(procId, id);  // hexadecimal digits and '-': always converts
  // The timeout is read before any lock is taken.
  const int timeout = m.core->getConfig()->getSlaveRegisterTimeout();
  Common::SmartPtr<SlaveMaster::ISlave> slave;
  {
    // Declared inside the block, so the watch on the child's end is let go as soon as the wait has
    // returned or thrown.
    ProcessEnd end;
    // awaitSlaveRegistered expects the master's lock held. Taking it before the start means the
    // child's registerSlave, which needs the same lock, is served only while the wait sleeps, and
    // its broadcast then wakes that wait.
    Common::ScopedLock guard(m.master->getLock());
    if (!startNewProcess(processStartInfo, m.service->getLocalURI(), masterName.c_str(), procId,
                         &end)) {
      // Logged; nothing can register under this id.
      throw RuntimeException("child process could not be started", true);
    }
    // Throws TimeOutException when the child does not register in time, or RuntimeException as
    // soon as its process is seen to have ended first.
    slave = m.master->awaitSlaveRegistered(id.c_str(), timeout, &end);
  }
  LOG4CXX_TRACE(factoryLogger(), "created slave '" << procId << "'");
  // The ChildProcess takes its own reference to the slave; the local one ends with this method.
  return new ChildProcess(m.core.get(), this, slave.get(), id);
}

void ChildProcessFactory::terminate() {
  LOG4CXX_TRACE(factoryLogger(), "terminate()");
  // Released after the lock.
  Common::SmartPtr<IConnectionService> closed;
  Common::SmartPtr<MasterImpl> withdrawn;
  Common::SmartPtr<ICore> owner;
  // The locals above are declared before the guard, so they are destroyed after it unlocks;
  // releasing the service, master or core then runs without the factory's lock held.
  Common::ScopedLock guard(lock);
  // Swapping empties the members under the lock, so a second call finds all three null and does
  // nothing, and currentMaster and startupMaster throw from then on.
  closed.swap(service);
  withdrawn.swap(master);
  owner.swap(core);
  // The service is closed first, then the name is unregistered, then the master is deactivated;
  // each step runs inside withdraw, so a logged failure does not skip the next one.
  if (closed) withdraw("closing the master's service", [&] { closed->close(); });
  if (withdrawn) {
    withdraw("unregistering the master",
             [&] { owner->getObjectRegistrar()->unregisterObject(masterName.c_str()); });
    withdraw("deactivating the master", [&] { owner->deactivate(withdrawn.get()); });
  }
}

void ChildProcessFactory::onChildProcessClose(ChildProcess* child) {
  LOG4CXX_TRACE(factoryLogger(), "onChildProcessClose('" << logText(child->getProcessId()) << "')");
  const Master m = currentMaster();
  if (!m.master) throwDeinitialized();  // no child exists without a master
  const int timeout = m.core->getConfig()->getSlaveUnregisterTimeout();
  // Taken after currentMaster has released the factory's lock. terminate is sent under it, so the
  // child's unregisterSlave, which takes the same lock, is served only while
  // awaitSlaveUnregistered sleeps.
  Common::ScopedLock guard(m.master->getLock());
  child->getSlave()->terminate();
  m.master->awaitSlaveUnregistered(child->getProcessId().c_str(), timeout);
}

// The core is copied out under the factory's lock, and the caller's reference keeps it alive even
// if terminate runs meanwhile.
Common::SmartPtr<ICore> ChildProcessFactory::requireCore() { return currentMaster().core; }

ChildProcessFactory::Master ChildProcessFactory::currentMaster() {
  Common::ScopedLock guard(lock);
  if (!core) throwDeinitialized();
  return Master{core, master, service};
}

ChildProcessFactory::Master ChildProcessFactory::startupMaster() {
  LOG4CXX_TRACE(factoryLogger(), "startupMaster()");
  Common::ScopedLock guard(lock);
  if (!core) throwDeinitialized();
  // Only the first call, or the first after a failed attempt, builds a master; later calls return
  // the stored one.
  if (!master) {
    LOG4CXX_TRACE(factoryLogger(), "creating new master");
    Common::SmartPtr<MasterImpl> made(new MasterImpl());
    // Activated before it is registered by name, so the catch below undoes both steps in reverse
    // order.
    core->activate(made.get(), __FILE__, __LINE__);
    try {
      core->getObjectRegistrar()->registerObject(masterName.c_str(), made.get());
      Common::SmartPtr<IConnectionService> listening =
          core->startListenService(kMasterBindURI, nullptr);
      if (!listening) {
        throw InternalException("unable to create/register master server", true);
      }
      // Both members are set only after every step has succeeded, so a stored master always comes
      // with its service.
      service = listening;
      master = made;
    } catch (...) {
      // No half-made master stays behind: the next createProcess tries anew.
      withdraw("unregistering the master",
               [&] { core->getObjectRegistrar()->unregisterObject(masterName.c_str()); });
      withdraw("deactivating the master", [&] { core->deactivate(made.get()); });
      throw;
    }
  }
  return Master{core, master, service};
}

bool ChildProcessFactory::startNewProcess(IProcessStartInfo* startInfo, const char* masterURI,
                                          const char* name, const char* procId, ProcessEnd* end) {
  LOG4CXX_INFO(factoryLogger(), "startNewProcess()");
  // These three variables are the ones the slave loop reads; kUnquoted strips a pair of
  // surrounding quotes from the program path.
  return startDetached(
      startInfo, {{"JYX_MASTER_URI", masterURI}, {"JYX_MASTER_NAME", name}, {"JYX_PROCID", procId}},
      ProgramPath::kUnquoted, factoryLogger(), end);
}

// --- ChildProcess ---

ChildProcess::ChildProcess(ICore* owner, ChildProcessFactory* maker, SlaveMaster::ISlave* stub,
                           const std::wstring& id)
    : core(owner), factory(maker), slave(stub), processId(id) {}

ChildProcess::~ChildProcess() = default;

IObjectRegister* ChildProcess::getObjectRegister() {
  LOG4CXX_TRACE(childLogger(), "getObjectRegister()");
  // The core is fetched, and the factory's lock let go again, before the child's own lock is
  // taken, so this method never holds both.
  const Common::SmartPtr<ICore> owner = factory->requireCore();
  Common::ScopedLock guard(lock);
  // Later calls return the register that the first call looked up, without asking the core again.
  if (objectRegister) return objectRegister.get();
  // The slave stub came with registerSlave: its connection is the one the
  // child registered on, which the lookup goes over.
  auto* stub = dynamic_cast<SlaveMaster::SlaveStub*>(slave.get());
  IRemoteObject* remote = stub != nullptr ? stub->remote.get() : nullptr;
  IConnection* connection = remote != nullptr ? remote->getConnection() : nullptr;
  if (connection == nullptr) {
    throw InternalException("getObjectRegister: the child registered no remote slave", true);
  }
  // Stored under the child's lock, so concurrent first calls perform the lookup only once.
  objectRegister = owner->getRemoteObjectRegister(connection->getRemoteURI(), nullptr);
  return objectRegister.get();
}

void ChildProcess::close() {
  LOG4CXX_TRACE(childLogger(), "close()");
  // Blocks until the slave has unregistered, or until the unregister timeout throws.
  factory->onChildProcessClose(this);
}

}  // namespace ZUVI
