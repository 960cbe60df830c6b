// The process manager and its spawned processes (see processmanager.h).
#include "process/processmanager.h"

#include <log4cxx/logger.h>

#include <utility>
#include <vector>

#include "process/processstart.h"
#include "zuvi/connectionservice.h"
#include "zuvi/core.h"
#include "zuvi/exception.h"
#include "zuvi/uuid.h"

namespace ZUVI {

namespace {

const log4cxx::LoggerPtr& managerLogger() {
  static const log4cxx::LoggerPtr instance = log4cxx::Logger::getLogger("ZUVI.Core.ProcessManager");
  return instance;
}

const log4cxx::LoggerPtr& spawnedLogger() {
  static const log4cxx::LoggerPtr instance = log4cxx::Logger::getLogger("ZUVI.Core.SpawnedProcess");
  return instance;
}

// The register service listens on the loopback interface, on a port of the
// system's choosing.
const char kRegisterBindURI[] = "tcp://127.0.0.1";

// Cookies tried before giving up on finding an unused one.
constexpr int kCookieAttempts = 4;

// The 37 bytes hold the 36-character UUID text and its terminating null; the returned string
// copies it out.
std::string newCookie() {
  char text[37];
  generateUUID(text);
  return text;
}

}  // namespace

IProcessStartInfo::~IProcessStartInfo() = default;
ISpawnedProcess::~ISpawnedProcess() = default;
IProcessManager::~IProcessManager() = default;

// --- SpawnedProcess ---

SpawnedProcess::SpawnedProcess(IProcessStartInfo* description, const std::string& serverURI,
                               const std::string& text)
    : startInfo(description), registerServerURI(serverURI), cookie(text) {}

SpawnedProcess::~SpawnedProcess() = default;

const char* SpawnedProcess::getCookie() { return cookie.c_str(); }

bool SpawnedProcess::start() {
  LOG4CXX_INFO(spawnedLogger(), "start()");
  Common::SmartPtr<IProcessStartInfo> description;
  {
    // The description is copied under the lock and the start runs outside it, so a shutdown on
    // another thread is not held up by the start.
    Common::ScopedLock guard(lock);
    description = startInfo;
  }
  if (!description) return false;  // shut down before it was started
  return startDetached(
      description.get(),
      {{"_ZUVI_REGISTER_SERVER", registerServerURI}, {"_ZUVI_REGISTER_COOKIE", cookie}},
      ProgramPath::kAsGiven, spawnedLogger());
}

void SpawnedProcess::shutdown() {
  LOG4CXX_TRACE(spawnedLogger(), "shutdown()");
  Common::SmartPtr<IProcessStartInfo> released;
  {
    Common::ScopedLock guard(lock);
    // Swapped out under the lock; the last reference goes with the local after the lock is
    // released. A second call finds null and logs an empty program.
    released.swap(startInfo);
  }
  LOG4CXX_INFO(spawnedLogger(), "shutdown: '" << programOf(released.get()) << "'");
}

// --- ProcessManager ---

ProcessManager::ProcessManager(ICore* owner) : core(owner) {}

ProcessManager::~ProcessManager() = default;

ISpawnedProcess* ProcessManager::spawnProcess(IProcessStartInfo* startInfo) {
  if (startInfo == nullptr) {
    throw InvalidUseException(
        "IProcessManager::spawnProcess: argument 'processStartInfo' should not be null", true);
  }
  LOG4CXX_TRACE(managerLogger(), "spawnProcess('" << programOf(startInfo) << "' )");
  Common::SmartPtr<SpawnedProcess> process;
  {
    Common::ScopedLock guard(lock);
    if (!core) throw InvalidUseException("core was already deinitialized", true);
    // Started with the first spawn and reused by later ones, so every child receives the same
    // server URI.
    if (!registerService) registerService = core->startListenService(kRegisterBindURI, nullptr);
    const std::string serverURI = registerService->getLocalURI();
    std::string cookie = newCookie();
    // Example: if the first cookie is taken, attempts 1 to 3 each draw a new one; if the fourth is
    // taken as well, attempt 4 throws, so at most four cookies are tried.
    for (int attempt = 1; processes.count(cookie) != 0; ++attempt) {
      if (attempt == kCookieAttempts) {
        throw InternalException("spawnProcess: unable to generate unique id", true);
      }
      cookie = newCookie();
    }
    process = new SpawnedProcess(startInfo, serverURI, cookie);
    // Entered in the map before the start, which then runs after the manager's lock is released.
    processes[cookie] = process;
  }
  // A failed start has been logged; the object is the caller's all the same.
  process->start();
  // The map keeps its own reference, so the returned raw pointer stays valid after the local one
  // ends.
  return process.get();
}

void ProcessManager::shutdown() {
  LOG4CXX_TRACE(managerLogger(), "shutdown()");
  // Released after the lock: the last references may run destructors.
  std::vector<Common::SmartPtr<SpawnedProcess>> released;
  Common::SmartPtr<IConnectionService> service;
  Common::SmartPtr<ICore> owner;
  // The locals above outlive the guard, so destructors run by the released children, service and
  // core run after the lock is let go.
  Common::ScopedLock guard(lock);
  for (auto& [cookie, process] : processes) {
    // Entries that hold no process are skipped.
    if (!process) continue;
    // Called under the manager's lock, in the documented order: the manager's lock first, then the
    // process's.
    process->shutdown();
    released.push_back(std::move(process));
  }
  service.swap(registerService);
  // Closed under the lock, so spawnProcess cannot hand out the service's URI while it is being
  // closed.
  if (service) service->close();
  // With the core null, a later spawnProcess throws InvalidUseException.
  owner.swap(core);
}

}  // namespace ZUVI
