// KOBImpl: the root object clients reach first, registered in the local
// object store as "KOBService". It opens (or finds) the object of one
// application database, owns the retrieval thread pool of the process, and
// with AutoTerminate stops the service after four checks in a row, one
// auto-terminate period apart, that find no subscribed category connection.
//
// At most MaxOpenDatabases database objects are open: to open another, the
// idle one (no client uses it, see ApplicationDBImpl::Idle) opened or found
// least recently is closed first; when none is idle the open is refused
// with 1012. A sweeper thread ("KOB.Sweep") goes over the open databases
// every sweep period and ends what clients whose connections have closed
// left behind (ApplicationDBImpl::Sweep).
//
// A process-wide singleton made by the service's start (Instance with a
// core) and ended by Shutdown, which leaves new calls to it and to its
// database objects answered by the core with -1 "object no longer exists".
// A call already running when Shutdown starts ends normally or with an
// error; it never reaches a stopped pool or a released object.
//
// Locks, in this order: the map lock (databases map, closed flag), a
// database object's locks, the pool lock (pool pointer). The sweeper copies
// the map's objects under the map lock and sweeps them without it. The map lock is held
// while a new database object is made, so two concurrent opens of one new
// name make one object. Logger "KOBService.KOB".
#ifndef LIBKOBSERVICE_SRC_KOBIMPL_H_
#define LIBKOBSERVICE_SRC_KOBIMPL_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "common/smartptr.h"
#include "kobinterface/kob.h"
#include "support/threadpool.h"
#include "zuvi/core.h"

class ApplicationDBImpl;
class KOBService;

class KOBImpl : public kob::KOBSkeleton {
 public:
  // With a core and no singleton yet: makes the singleton (activated,
  // registered as "KOBService", and with autoTerminate not 0 its
  // auto-terminate thread started). Returns the singleton; null when none
  // exists.
  static KOBImpl* Instance(ZUVI::ICore* core, int autoTerminate, KOBService* service);
  static KOBImpl* Instance() { return Instance(nullptr, 0, nullptr); }

  // Tears the singleton down: its name and activation go first, then every
  // database object is deactivated and closed, the pool is stopped and the
  // auto-terminate thread ended. Nothing happens without a singleton.
  static void Shutdown();

  // Remote method 2: the database object of that name (made on first use,
  // after the name passed its check; one object per name, case counts).
  kob::IApplicationDB* ConnectToApplicationDatabase(const wchar_t* databaseName) override;

  // The retrieval pool, started on the first call with `threads` workers (0:
  // one fewer than the hardware threads; at least 1). Throws
  // ZUVI::RuntimeException when the pool has been stopped or cannot start.
  std::shared_ptr<RetrievalPool> GetThreadPool(int threads);

  // After a deletion: the name leaves the map when it names `database`, and
  // the object is closed and deactivated, so the next open of the name makes
  // a new object and a working database.
  void ForgetDatabase(const std::wstring& name, ApplicationDBImpl* database);

  KOBService& Service() const { return *service; }
  ZUVI::ICore* Core() const { return core.get(); }

  // Sum of the subscribed category connections over the open databases.
  std::int64_t SubscriberCount();
  // The number of open database objects.
  std::size_t OpenDatabases();

 protected:
  ~KOBImpl() override;

 private:
  KOBImpl(ZUVI::ICore* core, int autoTerminate, KOBService* service);
  // Body of the auto-terminate thread.
  void CheckForTermination();
  // Body of the sweeper thread.
  void SweepClients();
  // Waits one period of the auto-terminate or sweeper thread; true when the
  // threads are to stop.
  bool AwaitStop(std::chrono::milliseconds period);
  // Ends the auto-terminate and sweeper threads (waits for each, unless
  // called on it).
  void StopTerminationThread();

  // An open database object, when it was last opened or found (a sequence
  // number), and the references the map and the core hold to it: one held
  // by anybody else (a call under way, a category connection, a holder in
  // the process) keeps it from being idle.
  struct Open {
    Common::SmartPtr<ApplicationDBImpl> database;
    std::uint64_t lastUse = 0;
    long ownReferences = 0;
  };
  // Map lock held, the map at its bound: takes the idle database used least
  // recently out of the map for the caller to close; refuses the open of
  // `opening` with 1012 when none is idle.
  std::pair<std::wstring, Open> TakeIdleDatabase(const std::wstring& opening);

  Common::SmartPtr<ZUVI::ICore> core;
  KOBService* service;
  std::mutex mapLock;
  std::map<std::wstring, Open> databases;  // map lock
  std::uint64_t uses = 0;                  // map lock
  bool closed = false;                     // map lock
  std::mutex poolLock;
  std::shared_ptr<RetrievalPool> pool;
  bool poolStopped = false;  // pool lock
  std::mutex terminationLock;
  std::condition_variable terminationWake;
  bool terminationStop = false;  // termination lock
  std::thread terminationThread;
  std::thread sweepThread;
};

#endif  // LIBKOBSERVICE_SRC_KOBIMPL_H_
