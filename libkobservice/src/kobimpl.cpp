// The root object: opening application databases, the retrieval pool, the
// auto-terminate thread and the shut-down.
#include "kobimpl.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include <log4cxx/logger.h>

#include "applicationdbimpl.h"
#include "committhreads.h"
#include "common/logtext.h"
#include "common/platformthread.h"
#include "databasename.h"
#include "kobservice.h"
#include "servicetimings.h"
#include "zuvi/config.h"
#include "zuvi/exception.h"
#include "zuvi/objectregistrar.h"

namespace {

const log4cxx::LoggerPtr& Logger() {
  static const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("KOBService.KOB");
  return logger;
}

// The process-wide holder of the singleton.
std::mutex holderLock;
// Keeps the single instance alive; only Shutdown clears it.
Common::SmartPtr<KOBImpl> holder;

}  // namespace

// The auto-terminate value is acted on by Instance, not here.
KOBImpl::KOBImpl(ZUVI::ICore* activatingCore, int, KOBService* owningService)
    : core(activatingCore), service(owningService) {}

// The termination thread calls back into this object, so it must end before the members go.
KOBImpl::~KOBImpl() { StopTerminationThread(); }

// Only the first call with a non-null core makes the instance. Later calls return it whatever
// their arguments, and a call with a null core before that returns null. holder is set last, so a
// throw from activate or registerObject leaves none.
KOBImpl* KOBImpl::Instance(ZUVI::ICore* core, int autoTerminate, KOBService* service) {
  std::lock_guard<std::mutex> lock(holderLock);
  if (!holder && core) {
    Common::SmartPtr<KOBImpl> made(new KOBImpl(core, autoTerminate, service));
    core->activate(made.get(), nullptr, 0);
    core->getObjectRegistrar()->registerObject("KOBService", made.get());
    if (autoTerminate != 0)
      made->terminationThread =
          Common::PlatformThread::StartStd([impl = made.get()] { impl->CheckForTermination(); });
    holder = made;
  }
  return holder.get();
}

kob::IApplicationDB* KOBImpl::ConnectToApplicationDatabase(const wchar_t* databaseName) {
  const std::wstring name(databaseName);
  LOG4CXX_INFO(Logger(), L"Connecting application database " << Common::logText(name));
  // The name is checked before the map lock is taken; a bad name throws and nothing is made.
  CheckDatabaseName(name, service->Config());
  std::lock_guard<std::mutex> lock(mapLock);
  if (closed) throw ZUVI::RemoteNullPointerException(L"object no longer exists", false);
  const auto found = databases.find(name);
  // One object per name: a second connect with the same name returns the first object.
  if (found != databases.end()) return found->second.get();
  Common::SmartPtr<ApplicationDBImpl> made(new ApplicationDBImpl(this, databaseName));
  core->activate(made.get(), nullptr, 0);
  databases.emplace(name, made);
  return made.get();
}

// Threads 0 means hardware_concurrency minus one, with a floor of 1. For example, 8 gives 7
// workers, while an unknown count (0) or a negative request gives 1. Only the first call's value
// counts. After Shutdown this throws instead of making a new pool.
std::shared_ptr<RetrievalPool> KOBImpl::GetThreadPool(int threads) {
  std::lock_guard<std::mutex> lock(poolLock);
  if (pool) return pool;
  if (poolStopped)
    throw ZUVI::RuntimeException("the retrieval thread pool has been stopped", false);
  long workers = threads;
  if (threads == 0) workers = static_cast<long>(std::thread::hardware_concurrency()) - 1;
  if (workers < 1) workers = 1;
  LOG4CXX_INFO(Logger(), "Starting threadpool with " << workers << " threads");
  try {
    pool = std::make_shared<RetrievalPool>(static_cast<std::size_t>(workers));
  } catch (const std::exception& e) {
    throw ZUVI::RuntimeException(
        (std::string("Unable to start the retrieval thread pool: ") + e.what()).c_str(), true);
  }
  return pool;
}

// Only removes the entry when it still holds this very object, so a late call for an object
// already replaced under the same name leaves the newer one alone. Deactivation and Close run
// outside mapLock.
void KOBImpl::ForgetDatabase(const std::wstring& name, ApplicationDBImpl* database) {
  Common::SmartPtr<ApplicationDBImpl> forgotten;
  {
    std::lock_guard<std::mutex> lock(mapLock);
    const auto found = databases.find(name);
    if (found == databases.end() || found->second.get() != database) return;
    forgotten = found->second;
    databases.erase(found);
  }
  forgotten->deactivate();
  forgotten->Close();
}

std::int64_t KOBImpl::SubscriberCount() {
  // Copies the objects under the lock and queries them outside it. The SmartPtrs keep them alive
  // even if Shutdown empties the map meanwhile.
  std::vector<Common::SmartPtr<ApplicationDBImpl>> open;
  {
    std::lock_guard<std::mutex> lock(mapLock);
    for (const auto& entry : databases) open.push_back(entry.second);
  }
  std::int64_t sum = 0;
  for (const auto& database : open) sum += database->GetSubscriberCount();
  return sum;
}

void KOBImpl::Shutdown() {
  Common::SmartPtr<KOBImpl> self;
  {
    std::lock_guard<std::mutex> lock(holderLock);
    self = holder;
  }
  if (!self) return;
  // When Shutdown runs on the termination thread itself, this detaches rather than joins.
  self->StopTerminationThread();

  // New calls find neither the name nor the objects any more.
  try {
    self->core->getObjectRegistrar()->unregisterObject("KOBService");
    self->core->deactivate(self.get());
  } catch (const ZUVI::Exception& e) {
    LOG4CXX_WARN(Logger(), "Deactivating the root object: " << e.what());
  }
  std::map<std::wstring, Common::SmartPtr<ApplicationDBImpl>> taken;
  {
    std::lock_guard<std::mutex> lock(self->mapLock);
    self->closed = true;
    // closed is set in the same locked step that empties the map, so ConnectToApplicationDatabase
    // cannot add a database that this loop misses.
    taken.swap(self->databases);
  }
  for (auto& entry : taken) {
    try {
      entry.second->deactivate();
    } catch (const ZUVI::Exception& e) {
      LOG4CXX_WARN(Logger(), "Deactivating a database object: " << e.what());
    }
    // Close runs even when deactivation failed.
    entry.second->Close();
  }
  taken.clear();

  // Commits under way end before the core goes (they lease connections, so
  // before the pool stops too); a client that never reads its results holds
  // the shut-down up for at most the invocation time-out.
  const std::chrono::milliseconds commitWait(self->core->getConfig()->getInvocationTimeout());
  if (!committhreads::AwaitNone(commitWait))
    LOG4CXX_WARN(Logger(), "Shutting down with " << committhreads::Running()
                                                 << " commit threads still running");

  std::shared_ptr<RetrievalPool> stopping;
  {
    std::lock_guard<std::mutex> lock(self->poolLock);
    // Set with the pool taken so GetThreadPool cannot start a new pool afterwards.
    self->poolStopped = true;
    stopping = std::move(self->pool);
  }
  // Stop runs outside poolLock.
  if (stopping) stopping->Stop();

  std::lock_guard<std::mutex> lock(holderLock);
  // Clears holder only if it still holds the instance this call shut down.
  if (holder == self) holder = nullptr;
}

// The flag is set under terminationLock before the notify, so a waiter cannot miss it between its
// predicate test and its sleep. Joining from the thread itself would throw std::system_error,
// hence the detach.
void KOBImpl::StopTerminationThread() {
  {
    std::lock_guard<std::mutex> lock(terminationLock);
    terminationStop = true;
  }
  terminationWake.notify_all();
  if (!terminationThread.joinable()) return;
  if (terminationThread.get_id() == std::this_thread::get_id())
    terminationThread.detach();
  else
    terminationThread.join();
}

void KOBImpl::CheckForTermination() {
  Common::PlatformThread::SetName("KOB.AutoTerm");
  LOG4CXX_INFO(Logger(), "Starting auto-terminate thread");
  // Counts consecutive periods with no subscribers. Any subscriber resets it, and the stop comes
  // on the fourth zero in a row, at least four periods after the last subscriber.
  int idleChecks = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(terminationLock);
      // The predicate form returns true as soon as terminationStop is set, including when it was
      // set before the wait began.
      if (terminationWake.wait_for(lock, Timings().autoTerminatePeriod,
                                   [this] { return terminationStop; }))
        return;
    }
    if (SubscriberCount() != 0) {
      idleChecks = 0;
      continue;
    }
    LOG4CXX_INFO(Logger(), "Auto-terminate detected no connections");
    if (++idleChecks <= 3) continue;
    LOG4CXX_INFO(Logger(), "Auto-terminating KOB Service");
    // With no control object the thread simply ends and the service keeps running.
    if (hostrun::IServiceControl* control = service->Control()) control->stopService(service, 0);
    return;
  }
}
