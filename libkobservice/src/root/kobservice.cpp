// The service object: start, stop, the kill-self thread, and the
// process-wide object of NewKOBService.
#include "root/kobservice.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <log4cxx/logger.h>

#include "common/platformthread.h"
#include "libkobservice/newkobservice.h"
#include "root/kobimpl.h"
#include "root/servicetimings.h"
#include "zuvi/config.h"
#include "zuvi/connectionservice.h"
#include "zuvi/exception.h"

namespace {

const log4cxx::LoggerPtr& Logger() {
  static const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("KOBService.Service");
  return logger;
}

// The one service object Publish made in this process, kept for the process's lifetime; nullptr
// until the first Publish.
std::atomic<KOBService*> published{nullptr};
// The service object whose root object runs in this process.
std::atomic<KOBService*> running{nullptr};

// The port of a bound URI ("tcp://0.0.0.0:40312"); 0 when it has none.
int PortOf(const std::string& uri) {
  const std::string::size_type colon = uri.rfind(':');
  if (colon == std::string::npos) return 0;
  return std::atoi(uri.c_str() + colon + 1);
}

// Refuses the start unless the directory of the SQLite files (the
// configured DBConnectString, or the working directory) exists and this
// process can make files in it.
void CheckSQLiteDirectory(const KOBConfig& config) {
  const std::string directory = config.SQLiteDirectory();
  const std::string named = "The SQLite directory " + directory + " (DBConnectString)";
  // A failed stat or a non-directory is reported before the access check, so each refusal names
  // its own cause with the errno text.
  struct stat info {};
  if (stat(directory.c_str(), &info) != 0)
    throw std::runtime_error(named + " cannot be found: " + std::strerror(errno));
  if (!S_ISDIR(info.st_mode)) throw std::runtime_error(named + " is not a directory");
  // AT_EACCESS checks with the effective user and group IDs; both write and search permission on a
  // directory are needed to create files in it.
  if (faccessat(AT_FDCWD, directory.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
    throw std::runtime_error(named + " cannot be written: " + std::strerror(errno));
}

}  // namespace

// A function-local static: built on first call and shared by every service object and thread of
// the process.
ServiceTimings& Timings() {
  static ServiceTimings timings;
  return timings;
}

// A null home directory becomes the empty string, and a null config directory falls back to the
// home directory, from which the configuration is loaded.
KOBService::KOBService(const wchar_t* homeDirectory, const wchar_t* configDirectory, bool kill)
    : homeDir(homeDirectory ? homeDirectory : L""),
      configDir(configDirectory ? configDirectory : homeDir),
      killOnExit(kill) {
  config.Load(configDir);
}

KOBService::~KOBService() = default;

bool KOBService::initInstance(hostrun::IServiceControl* runControl) {
  // Stored first, because the stop handler given to the root object loads it at the moment it is
  // called.
  control.store(runControl);
  try {
    if (!config.tokenMarkersConfigured)
      LOG4CXX_WARN(
          Logger(),
          "No TokenMarkers configured: user tokens are checked with the built-in marker words; "
          "set TokenMarkers, shared with the issuer of tokens");
    if (config.client == KOBConfig::kSQLite) CheckSQLiteDirectory(config);
    Common::SmartPtr<ZUVI::IConfig> coreConfig(ZUVI::ICore::standardConfig());
    LOG4CXX_INFO(Logger(), "Initializing KOB service at URL tcp://:" << config.ListenPort);
    coreConfig->setInvocationTimeout(Timings().invocationTimeout);
    coreConfig->setReactorDeadSocketCheckInterval(0);
    coreConfig->setHeartbeatInvokeTimeout(Timings().heartbeatInvokeTimeout);
    coreConfig->setHeartbeatPollDelay(Timings().heartbeatPollDelay);
    coreConfig->setSocketBufferSize(1048576);
    coreConfig->setDispatcherThreads(16);
    if (Timings().binaryMaxPacketSize > 0)
      coreConfig->setBinaryMaxPacketSize(Timings().binaryMaxPacketSize);
    if (Timings().jsonMaxPacketSize > 0)
      coreConfig->setJSONMaxPacketSize(Timings().jsonMaxPacketSize);
    coreConfig->setPeerMemoryBudget(config.PeerMemoryBudget);
    // The core exists before the single-service check, so a refused second start still has a core
    // for AbandonStart to shut down.
    core = ZUVI::ICore::createInstance(nullptr, coreConfig.get());
    KOBService* none = nullptr;
    if (!running.compare_exchange_strong(none, this))
      throw ZUVI::InvalidUseException("another KOB service runs in this process", false);
    // The handler reads control at call time and does nothing when none is set.
    root = KOBImpl::Start(core.get(), config, homeDir, [this] {
      if (hostrun::IServiceControl* run = control.load()) run->stopService(this, 0);
    });
    const std::string bindURI = "tcp://:" + std::to_string(config.ListenPort);
    ZUVI::IConnectionService* listener = core->startListenService(bindURI.c_str(), nullptr);
    // Taken from the listener's local URI rather than from ListenPort, so it is the port actually
    // bound.
    boundPort.store(PortOf(listener->getLocalURI()));
    return true;
  } catch (const std::exception& e) {
    AbandonStart(e.what());
  } catch (...) {
    AbandonStart("unknown exception");
  }
  return false;
}

// The compare-exchange clears running only when this object holds it, so a start refused because
// another service runs leaves that service registered.
void KOBService::ShutdownRoot() {
  if (root) root->Shutdown();
  root = nullptr;
  KOBService* self = this;
  running.compare_exchange_strong(self, nullptr);
}

// Logs to both the logger and stderr, tears down in the same order as exitInstance, and logs
// cleanup failures instead of letting them escape initInstance.
void KOBService::AbandonStart(const char* reason) {
  LOG4CXX_ERROR(Logger(), "Starting the KOB service failed: " << reason);
  std::cerr << "Starting the KOB service failed: " << reason << std::endl;
  try {
    ShutdownRoot();
    if (core) core->shutdown(false);
  } catch (const std::exception& e) {
    LOG4CXX_ERROR(Logger(), "Shutting down after a failed start: " << e.what());
  }
  core = nullptr;
  boundPort.store(0);
}

void KOBService::exitInstance() {
  LOG4CXX_INFO(Logger(), "Exiting KOB service");
  // Listening stops first, so no new client connects while the root object shuts down.
  if (core) core->stopListenServices();
  boundPort.store(0);
  // Started before the shut-down, so that if ShutdownRoot or the core's shutdown hangs, the
  // process still ends after killDelay.
  if (killOnExit) Common::PlatformThread::StartStd(&KOBService::KillSelf).detach();
  ShutdownRoot();
  if (core) core->shutdown(false);
  core = nullptr;
}

void KOBService::reportError(const wchar_t*) {}

void KOBService::KillSelf() {
  const std::chrono::milliseconds delay = Timings().killDelay;
  LOG4CXX_INFO(Logger(), "Waiting "
                             << std::chrono::duration_cast<std::chrono::seconds>(delay).count()
                             << " seconds before hard terminating this process");
  std::this_thread::sleep_for(delay);
  LOG4CXX_INFO(Logger(), "Invoking TerminateProcess");
  // _exit ends the process without atexit handlers or static destructors.
  _exit(0);
}

KOBService* KOBService::Published() { return published.load(); }

// With no published service, tokens are checked with the built-in markers.
TokenMarkers KOBService::ConfiguredTokenMarkers() {
  const KOBService* service = Published();
  return service ? service->Config().tokenMarkers : TokenMarkers::BuiltIn();
}

KOBService* KOBService::Publish(const wchar_t* homeDir, const wchar_t* configDir, bool killOnExit) {
  if (KOBService* existing = published.load()) return existing;
  auto made = std::make_unique<KOBService>(homeDir, configDir, killOnExit);
  published.store(made.get());
  // The pointer is released and never deleted here; the service lives until the process ends.
  return made.release();
}

// Every call after the first returns the first service and ignores its arguments.
extern "C" hostrun::IService* NewKOBService(const wchar_t* homeDir, const wchar_t* configDir,
                                            bool killOnExit) {
  return KOBService::Publish(homeDir, configDir, killOnExit);
}
