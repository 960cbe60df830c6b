// KOBImpl: the root object clients reach first, registered in the local
// object store as "KOBService". It opens (or finds) the object of one
// application database, owns the retrieval thread pool of the service, and
// with AutoTerminate stops the service after four checks in a row, one
// auto-terminate period apart, that find no subscribed category connection.
//
// At most MaxOpenDatabases databases are open (hold database connections):
// to open another, the idle one (no client uses it, see
// ApplicationDBImpl::Idle) opened, found or used least recently is closed
// first; when none is idle the open is refused with 1012. A closed
// database keeps its object, served to the clients that hold it: the next
// lease of one of its calls lets it in again the same way (Readmit), as a
// client that reaches it again by name does. The map keeps every database
// object: open ones, and closed ones while a client connection that opened
// it stays open or a holder in the process keeps it. A sweeper thread
// ("KOB.Sweep") goes over the databases every sweep period, ends what
// clients whose connections have closed left behind
// (ApplicationDBImpl::Sweep) and lets closed database objects go that
// nobody holds any more.
//
// Made by the service's start (Start) and ended by Shutdown, which leaves
// new calls to it and to its database objects answered by the core with -1
// "object no longer exists". A call already running when Shutdown starts
// ends normally or with an error; it never reaches a stopped pool or a
// released object. Every database object gets what it needs when it is
// made (ApplicationDBImpl::Environment: the configuration, the home
// directory, the retrieval pool, the core) and a handler that tells this
// object of the database's deletion; that handler holds a reference to this
// object, so it outlives the database objects it made.
//
// Threads: the dispatcher threads of the clients' calls, the sweeper, the
// auto-terminate thread (which calls the service's stop handler, with no
// lock held, and then touches nothing of this object), and the thread of
// the service's start and stop. The two threads of an object are ended by
// its Shutdown (or destructor) before it lets its databases go, so a
// service started again in the process never meets an old thread.
//
// Locks, in this order: the map lock (databases map, count of open ones,
// closed flag), a database object's locks, the retrieval pool's lock. The
// sweeper copies the map's objects under the map lock and sweeps them
// without it. The map lock is held while a new database object is made, so
// two concurrent opens of one new name make one object, and while idle
// databases are closed and a closed one is let in again, so a database is
// never closed while one of its leases lets it in. A lease of a closed
// database takes the map lock (Readmit) with no lock of that database held;
// a caller may hold its category connection's locks, the database's
// category creation lock or commit locks, none of which is taken under the
// map lock. Logger "KOBService.KOB".
#ifndef LIBKOBSERVICE_SRC_ROOT_KOBIMPL_H_
#define LIBKOBSERVICE_SRC_ROOT_KOBIMPL_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/smartptr.h"
#include "kobinterface/kob.h"
#include "support/kobconfig.h"
#include "support/retrievalpoolsource.h"
#include "zuvi/core.h"

class ApplicationDBImpl;
class CommitRoom;
class DatabaseParts;

class KOBImpl : public kob::KOBSkeleton {
 public:
  // Makes the root object of a service on `core` with that configuration
  // and home directory: activated, registered as "KOBService", its sweeper
  // started and, with AutoTerminate not 0, its auto-terminate thread, which
  // calls `stopService` to stop the service. Throws what the core throws.
  static Common::SmartPtr<KOBImpl> Start(ZUVI::ICore* core, const KOBConfig& config,
                                         const std::wstring& homeDir,
                                         std::function<void()> stopService);

  // Tears the object down once: its name and activation go first, then
  // every database object is deactivated and closed, the commits under way
  // are awaited, the pool is stopped and the threads ended. Later calls do
  // nothing.
  void Shutdown();

  // Remote method 2: the database object of that name (made on first use,
  // after the name passed its check; one object per name, case counts).
  // The result's reference keeps the object up to the reply, should another
  // client delete the database meanwhile. An object the map holds is first
  // asked whether its creation still stands (DatabaseParts::CreationGone):
  // one that another service process deleted, or deleted and made again,
  // is forgotten, and a new object serves the database as it now stands, or
  // makes it as a first use does.
  Common::SmartPtr<kob::IApplicationDB> ConnectToApplicationDatabase(
      const wchar_t* databaseName) override;

  // The retrieval pool, started on first use with the configured Threads.
  RetrievalPoolSource& RetrievalPools() { return *retrievalPools; }

  // After a deletion, in this process or found made by another one: the
  // name leaves the map when it names the object of `parts`, and the object
  // is closed and deactivated, so the next open of the name makes a new
  // object and a working database. The `forget` of every database object's
  // parts.
  void ForgetDatabase(DatabaseParts& parts);

  ZUVI::ICore* Core() const { return core.get(); }

  // Sum of the subscribed category connections over the open databases.
  std::int64_t SubscriberCount();
  // The number of open databases.
  std::size_t OpenDatabases();
  // The number of database objects kept, open or closed.
  std::size_t DatabaseObjects();

 protected:
  ~KOBImpl() override;

 private:
  KOBImpl(ZUVI::ICore* core, const KOBConfig& config, const std::wstring& homeDir,
          std::function<void()> stopService);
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

  // A database object, when it was last opened, found or let in again (a
  // sequence number), and the references the map and the core hold to it:
  // one held by anybody else (a call under way, a holder in the process)
  // keeps a closed one in the map.
  struct Open {
    Common::SmartPtr<ApplicationDBImpl> database;
    std::uint64_t lastUse = 0;
    long ownReferences = 0;
  };
  // Map lock held: makes the object of database `name`, opened for
  // `caller`, and enters it in the map (1012 when there is no room).
  Common::SmartPtr<ApplicationDBImpl> Make(const std::wstring& name, ZUVI::IConnection* caller);
  // Map lock held: closes idle databases, least recently used first, until
  // fewer than MaxOpenDatabases are open; false when too few are idle.
  bool MakeRoom(const std::wstring& opening);
  // Map lock held: the 1012 refusal of opening `opening`.
  [[noreturn]] void RefuseOpen(const std::wstring& opening);
  // Map lock held: lets the closed database of `entry` in again, making
  // room first; false when there is none.
  bool Reopen(Open& entry, const std::wstring& name);
  // The `admit` of a database's parts: the database of `parts` let in
  // again, waiting up to DBConnectionWait for room (then 1012), or
  // ZUVI::RemoteNullPointerException when its object is no longer kept.
  void Readmit(DatabaseParts& parts);
  // Map lock held: takes the closed database objects nobody holds out of
  // the map, for the caller to let go.
  std::vector<Common::SmartPtr<ApplicationDBImpl>> TakeUnheld();

  Common::SmartPtr<ZUVI::ICore> core;
  const std::shared_ptr<const KOBConfig> config;
  const std::wstring homeDir;
  const std::shared_ptr<RetrievalPoolSource> retrievalPools;
  const std::shared_ptr<CommitRoom> commitRoom;  // of every database's commits
  const std::function<void()> stopService;  // the auto-terminate thread's
  std::atomic<bool> shutDown{false};
  std::mutex mapLock;
  std::map<std::wstring, Open> databases;  // map lock
  std::size_t open = 0;                    // map lock: databases open
  std::uint64_t uses = 0;                  // map lock
  bool closed = false;                     // map lock
  std::mutex terminationLock;
  std::condition_variable terminationWake;
  bool terminationStop = false;  // termination lock
  std::thread terminationThread;
  std::thread sweepThread;
};

#endif  // LIBKOBSERVICE_SRC_ROOT_KOBIMPL_H_
