// The root object: opening application databases, the retrieval pool, the
// auto-terminate thread and the shut-down.
#include "root/kobimpl.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include <log4cxx/logger.h>

#include "appdb/applicationdbimpl.h"
#include "category/committhreads.h"
#include "common/freedmemory.h"
#include "common/logfailures.h"
#include "common/logtext.h"
#include "common/platformthread.h"
#include "kobinterface/errorcodes.h"
#include "root/databasename.h"
#include "root/servicetimings.h"
#include "support/exceptiontext.h"
#include "zuvi/config.h"
#include "zuvi/exception.h"
#include "zuvi/objectregistrar.h"

namespace {

const log4cxx::LoggerPtr& Logger() {
  static const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("KOBService.KOB");
  return logger;
}

}  // namespace

KOBImpl::KOBImpl(ZUVI::ICore* activatingCore, const KOBConfig& configuration,
                 const std::wstring& home, std::function<void()> stop)
    : core(activatingCore),
      config(std::make_shared<const KOBConfig>(configuration)),
      homeDir(home),
      retrievalPools(std::make_shared<RetrievalPoolSource>(configuration.Threads)),
      stopService(std::move(stop)) {}

KOBImpl::~KOBImpl() { StopTerminationThread(); }

Common::SmartPtr<KOBImpl> KOBImpl::Start(ZUVI::ICore* core, const KOBConfig& config,
                                         const std::wstring& homeDir,
                                         std::function<void()> stopService) {
  Common::SmartPtr<KOBImpl> made(new KOBImpl(core, config, homeDir, std::move(stopService)));
  core->activate(made.get(), nullptr, 0);
  core->getObjectRegistrar()->registerObject("KOBService", made.get());
  if (config.AutoTerminate != 0)
    made->terminationThread =
        Common::PlatformThread::StartStd([impl = made.get()] { impl->CheckForTermination(); });
  made->sweepThread =
      Common::PlatformThread::StartStd([impl = made.get()] { impl->SweepClients(); });
  return made;
}

kob::IApplicationDB* KOBImpl::ConnectToApplicationDatabase(const wchar_t* databaseName) {
  const std::wstring name(databaseName);
  LOG4CXX_INFO(Logger(), L"Connecting application database " << Common::logText(name));
  CheckDatabaseName(name, *config);
  ZUVI::IConnection* caller = ApplicationDBImpl::CallingConnection();
  std::pair<std::wstring, Open> closing;  // closed after the map lock
  kob::IApplicationDB* opened = nullptr;
  {
    std::lock_guard<std::mutex> lock(mapLock);
    if (closed) throw ZUVI::RemoteNullPointerException(L"object no longer exists", false);
    const auto found = databases.find(name);
    if (found != databases.end()) {
      found->second.lastUse = ++uses;
      found->second.database->AddUser(caller);
      return found->second.database.get();
    }
    const std::size_t bound = static_cast<std::size_t>(config->MaxOpenDatabases);
    if (databases.size() >= bound) closing = TakeIdleDatabase(name);
    Common::SmartPtr<ApplicationDBImpl> made;
    try {
      // The handler keeps this object alive while the database object lives.
      made = new ApplicationDBImpl(
          databaseName, ApplicationDBImpl::Environment{config, homeDir, retrievalPools, core},
          [root = Common::SmartPtr<KOBImpl>(this), name](ApplicationDBImpl* deleted) {
            root->ForgetDatabase(name, deleted);
          });
      core->activate(made.get(), nullptr, 0);
    } catch (...) {
      if (closing.second.database) databases.insert(std::move(closing));
      throw;
    }
    made->AddUser(caller);
    // The core's references and the map's (which takes the place of `made`).
    databases.emplace(name, Open{made, ++uses, made->RefCount()});
    opened = made.get();
  }
  if (const Common::SmartPtr<ApplicationDBImpl>& idle = closing.second.database) {
    LOG4CXX_INFO(Logger(),
                 L"Closing idle application database " << idle->Name() << L" to open " << name);
    try {
      idle->deactivate();
    } catch (const ZUVI::Exception& e) {
      LOG4CXX_WARN(Logger(), "Deactivating a database object: " << e.what());
    }
    idle->Close();
  }
  return opened;
}

std::pair<std::wstring, KOBImpl::Open> KOBImpl::TakeIdleDatabase(const std::wstring& opening) {
  auto idlest = databases.end();
  for (auto it = databases.begin(); it != databases.end(); ++it)
    if ((idlest == databases.end() || it->second.lastUse < idlest->second.lastUse) &&
        it->second.database->RefCount() <= it->second.ownReferences && it->second.database->Idle())
      idlest = it;
  if (idlest == databases.end())
    throw ZUVI::UserException(
        kob::error::kTooManyOpenDatabases,
        (L"Unable to open application database " + opening + L": " +
         std::to_wstring(databases.size()) + L" application databases are open and in use")
            .c_str(),
        true);
  std::pair<std::wstring, Open> taken(idlest->first, std::move(idlest->second));
  databases.erase(idlest);
  return taken;
}

void KOBImpl::ForgetDatabase(const std::wstring& name, ApplicationDBImpl* database) {
  Common::SmartPtr<ApplicationDBImpl> forgotten;
  {
    std::lock_guard<std::mutex> lock(mapLock);
    const auto found = databases.find(name);
    if (found == databases.end() || found->second.database.get() != database) return;
    forgotten = found->second.database;
    databases.erase(found);
  }
  forgotten->deactivate();
  forgotten->Close();
}

std::int64_t KOBImpl::SubscriberCount() {
  std::vector<Common::SmartPtr<ApplicationDBImpl>> open;
  {
    std::lock_guard<std::mutex> lock(mapLock);
    for (const auto& entry : databases) open.push_back(entry.second.database);
  }
  std::int64_t sum = 0;
  for (const auto& database : open) sum += database->GetSubscriberCount();
  return sum;
}

std::size_t KOBImpl::OpenDatabases() {
  std::lock_guard<std::mutex> lock(mapLock);
  return databases.size();
}

void KOBImpl::Shutdown() {
  if (shutDown.exchange(true)) return;
  // The core's reference goes with the deactivation; this one keeps the
  // object to the end.
  const Common::SmartPtr<KOBImpl> self(this);
  StopTerminationThread();

  // New calls find neither the name nor the objects any more.
  try {
    core->getObjectRegistrar()->unregisterObject("KOBService");
    core->deactivate(this);
  } catch (const ZUVI::Exception& e) {
    LOG4CXX_WARN(Logger(), "Deactivating the root object: " << e.what());
  }
  std::map<std::wstring, Open> taken;
  {
    std::lock_guard<std::mutex> lock(mapLock);
    closed = true;
    taken.swap(databases);
  }
  for (auto& entry : taken) {
    try {
      entry.second.database->deactivate();
    } catch (const ZUVI::Exception& e) {
      LOG4CXX_WARN(Logger(), "Deactivating a database object: " << e.what());
    }
    entry.second.database->Close();
  }
  taken.clear();

  // Commits under way end before the core goes (they lease connections, so
  // before the pool stops too); a client that never reads its results holds
  // the shut-down up for at most the invocation time-out.
  const std::chrono::milliseconds commitWait(core->getConfig()->getInvocationTimeout());
  if (!committhreads::AwaitNone(commitWait))
    LOG4CXX_WARN(Logger(), "Shutting down with " << committhreads::Running()
                                                 << " commit threads still running");

  retrievalPools->Stop();
}

void KOBImpl::StopTerminationThread() {
  {
    std::lock_guard<std::mutex> lock(terminationLock);
    terminationStop = true;
  }
  terminationWake.notify_all();
  for (std::thread* thread : {&terminationThread, &sweepThread}) {
    if (!thread->joinable()) continue;
    if (thread->get_id() == std::this_thread::get_id())
      thread->detach();
    else
      thread->join();
  }
}

bool KOBImpl::AwaitStop(std::chrono::milliseconds period) {
  std::unique_lock<std::mutex> lock(terminationLock);
  return terminationWake.wait_for(lock, period, [this] { return terminationStop; });
}

void KOBImpl::SweepClients() {
  Common::PlatformThread::SetName("KOB.Sweep");
  while (!AwaitStop(Timings().sweepPeriod)) {
    std::vector<Common::SmartPtr<ApplicationDBImpl>> open;
    {
      std::lock_guard<std::mutex> lock(mapLock);
      for (const auto& entry : databases) open.push_back(entry.second.database);
    }
    bool freed = false;
    for (const auto& database : open)
      Common::logFailures([&] { freed |= database->Sweep(Timings().idleConnectionTime); },
                          [&](const char*) {
                            LOG4CXX_WARN(Logger(), L"Sweeping application database "
                                                       << database->Name() << L": "
                                                       << CurrentExceptionText());
                          });
    open.clear();
    // What the clients held (their pulls' rows, their commits) goes back to
    // the system rather than staying with the allocator.
    if (freed) Common::ReturnFreedMemory();
  }
}

void KOBImpl::CheckForTermination() {
  Common::PlatformThread::SetName("KOB.AutoTerm");
  LOG4CXX_INFO(Logger(), "Starting auto-terminate thread");
  int idleChecks = 0;
  while (!AwaitStop(Timings().autoTerminatePeriod)) {
    if (SubscriberCount() != 0) {
      idleChecks = 0;
      continue;
    }
    LOG4CXX_INFO(Logger(), "Auto-terminate detected no connections");
    if (++idleChecks <= 3) continue;
    LOG4CXX_INFO(Logger(), "Auto-terminating KOB Service");
    // The handler may end this object: nothing of it is touched afterwards.
    const std::function<void()> stop = stopService;
    if (stop) stop();
    return;
  }
}
