// The root object: opening application databases, the retrieval pool, the
// auto-terminate thread and the shut-down.
#include "root/kobimpl.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include <log4cxx/logger.h>

#include "appdb/applicationdbimpl.h"
#include "category/commitchangeset.h"
#include "category/commitroom.h"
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

// How often a call on a closed database looks again for room while every
// open database is in use.
constexpr std::chrono::milliseconds kReadmitPoll{10};

}  // namespace

KOBImpl::KOBImpl(ZUVI::ICore* activatingCore, const KOBConfig& configuration,
                 const std::wstring& home, std::function<void()> stop)
    : core(activatingCore),
      config(std::make_shared<const KOBConfig>(configuration)),
      homeDir(home),
      retrievalPools(std::make_shared<RetrievalPoolSource>(configuration.Threads)),
      // A push waits for room as a call waits for room in the peer budget:
      // three fifths of the invocation time-out, so that its caller hears
      // why. Room a commit is sure of lapses after a quarter of it (5 s by
      // default) in which its client sent no large call: many times what an
      // ordinary client takes to build and begin its next push, and within
      // the wait of a push that waits for that room.
      commitRoom(std::make_shared<CommitRoom>(
          CommitRoom::BoundFor(configuration),
          CommitChangeSetSpecification::Held({0, configuration.MaxCommitBytes}),
          std::chrono::milliseconds(Timings().invocationTimeout * 3 / 5),
          std::chrono::milliseconds(Timings().invocationTimeout / 4))),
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

Common::SmartPtr<kob::IApplicationDB> KOBImpl::ConnectToApplicationDatabase(
    const wchar_t* databaseName) {
  const std::wstring name(databaseName);
  LOG4CXX_INFO(Logger(), L"Connecting application database " << Common::logText(name));
  CheckDatabaseName(name, *config);
  ZUVI::IConnection* caller = ApplicationDBImpl::CallingConnection();
  for (;;) {
    Common::SmartPtr<ApplicationDBImpl> held;
    {
      std::lock_guard<std::mutex> lock(mapLock);
      if (closed) throw ZUVI::RemoteNullPointerException(L"object no longer exists", false);
      const auto found = databases.find(name);
      if (found == databases.end()) return Make(name, caller);
      found->second.lastUse = ++uses;
      if (!Reopen(found->second, name)) RefuseOpen(name);
      held = found->second.database;
    }
    // Another service process may have deleted the database since the
    // object was made, or deleted it and made it again: asked without the
    // map lock, on a connection had at once (with every one in use, the
    // object's own calls ask). Open, and held here, the object stays in the
    // map meanwhile.
    if (!held->Parts().CreationGone()) {
      held->AddUser(caller);
      return held;
    }
    held->Parts().ForgetGone();
  }
}

Common::SmartPtr<ApplicationDBImpl> KOBImpl::Make(const std::wstring& name,
                                                  ZUVI::IConnection* caller) {
  if (!MakeRoom(name)) RefuseOpen(name);
  // The handlers keep this object alive while the database object lives.
  const Common::SmartPtr<KOBImpl> root(this);
  Common::SmartPtr<ApplicationDBImpl> made(new ApplicationDBImpl(
      name.c_str(), ApplicationDBImpl::Environment{
                        config, homeDir, retrievalPools, commitRoom, core,
                        [root](DatabaseParts& parts) { root->Readmit(parts); },
                        [root](DatabaseParts& parts) { root->ForgetDatabase(parts); }}));
  core->activate(made.get(), nullptr, 0);
  made->AddUser(caller);
  // The core's references and the map's (which takes the place of `made`).
  databases.emplace(name, Open{made, ++uses, made->RefCount()});
  ++open;
  return made;
}

bool KOBImpl::MakeRoom(const std::wstring& opening) {
  const std::size_t bound = static_cast<std::size_t>(config->MaxOpenDatabases);
  if (open < bound) return true;
  std::vector<Open*> candidates;
  for (auto& entry : databases)
    if (entry.second.database->Parts().Resident()) candidates.push_back(&entry.second);
  std::sort(candidates.begin(), candidates.end(),
            [](const Open* a, const Open* b) { return a->lastUse < b->lastUse; });
  for (Open* candidate : candidates) {
    if (open < bound) return true;
    if (!candidate->database->Parts().CloseIfIdle()) continue;
    --open;
    LOG4CXX_INFO(Logger(), L"Closed idle application database "
                               << candidate->database->Name() << L" to open "
                               << Common::logText(opening));
  }
  return open < bound;
}

void KOBImpl::RefuseOpen(const std::wstring& opening) {
  throw ZUVI::UserException(
      kob::error::kTooManyOpenDatabases,
      (L"Unable to open application database " + opening + L": " + std::to_wstring(open) +
       L" application databases are open and in use")
          .c_str(),
      true);
}

bool KOBImpl::Reopen(Open& entry, const std::wstring& name) {
  DatabaseParts& parts = entry.database->Parts();
  if (parts.Resident()) return true;
  if (!MakeRoom(name)) return false;
  if (parts.Admit()) ++open;
  LOG4CXX_INFO(Logger(), L"Opened application database " << Common::logText(name) << L" again");
  return true;
}

void KOBImpl::Readmit(DatabaseParts& parts) {
  // Its client is served as if it had stayed open: while every open
  // database is in use, the call waits for one to become idle, as long as
  // an operation waits for a connection.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(config->DBConnectionWait);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mapLock);
      const auto found = closed ? databases.end() : databases.find(parts.name);
      if (found == databases.end() || &found->second.database->Parts() != &parts)
        throw ZUVI::RemoteNullPointerException(L"object no longer exists", false);
      found->second.lastUse = ++uses;
      if (Reopen(found->second, parts.name)) return;
      if (std::chrono::steady_clock::now() >= deadline) RefuseOpen(parts.name);
    }
    std::this_thread::sleep_for(kReadmitPoll);
  }
}

std::vector<Common::SmartPtr<ApplicationDBImpl>> KOBImpl::TakeUnheld() {
  std::vector<Common::SmartPtr<ApplicationDBImpl>> taken;
  for (auto it = databases.begin(); it != databases.end();) {
    ApplicationDBImpl& database = *it->second.database;
    if (database.Parts().Resident() || database.RefCount() > it->second.ownReferences ||
        database.HeldByOpenClient() || !database.Idle()) {
      ++it;
      continue;
    }
    taken.push_back(std::move(it->second.database));
    it = databases.erase(it);
  }
  return taken;
}

void KOBImpl::ForgetDatabase(DatabaseParts& parts) {
  Common::SmartPtr<ApplicationDBImpl> forgotten;
  {
    std::lock_guard<std::mutex> lock(mapLock);
    const auto found = databases.find(parts.name);
    if (found == databases.end() || &found->second.database->Parts() != &parts) return;
    forgotten = found->second.database;
    if (forgotten->Parts().Resident()) --open;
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
  return open;
}

std::size_t KOBImpl::DatabaseObjects() {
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
    open = 0;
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
  // the shut-down up for at most the invocation time-out. Those the database
  // holds up longer run on: the program then ends without static
  // destruction (libkobservice/processend.h).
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
    std::vector<Common::SmartPtr<ApplicationDBImpl>> kept, unheld;
    {
      std::lock_guard<std::mutex> lock(mapLock);
      unheld = TakeUnheld();
      for (const auto& entry : databases) kept.push_back(entry.second.database);
    }
    // Closed, and no client reaches them any more.
    for (const auto& database : unheld) {
      Common::logFailures([&] { database->deactivate(); },
                          [&](const char*) {
                            LOG4CXX_WARN(Logger(), L"Deactivating application database "
                                                       << database->Name() << L": "
                                                       << CurrentExceptionText());
                          });
      database->Close();
    }
    unheld.clear();
    bool freed = false;
    for (const auto& database : kept)
      Common::logFailures([&] { freed |= database->Sweep(Timings().idleConnectionTime); },
                          [&](const char*) {
                            LOG4CXX_WARN(Logger(), L"Sweeping application database "
                                                       << database->Name() << L": "
                                                       << CurrentExceptionText());
                          });
    kept.clear();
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
