// DatabaseParts: what one application database object shares with the
// category connections it makes: the connection pool, the token store, the
// element-space cache, the commit locks, the count of category connections
// and the subscriber lists, with what the root object gave the database
// (Environment).
//
// Held by shared ownership: the database object holds it, and so does each
// of its category connections (and through the connection its pull and its
// commit thread), so a category connection reaches all it needs without
// reaching the database object, and never finds a part gone. The subscriber
// lists hold their category connections, which hold the parts: the lists
// are emptied by CloseSubscriptions (the database's Close, at its end) and
// by EndClosedClients and RemoveSubscriber (a client gone), which ends that
// circle.
//
// Residency: the root object keeps at most MaxOpenDatabases databases
// open (resident). It closes an idle one to make room (CloseIfIdle: its
// connections and its element-space cache go; these parts, with the tokens
// of its clients, stay with the database object). The database is in use,
// and not closed, while a lease is being taken or is held, a category
// connection lives (with its pull and its commit) or a remote call on the
// database object runs (Call). A lease of a closed database first asks the
// root to let it in again (`admit`, which makes room in turn, or refuses
// with 1012 when every open database is in use), so a client that holds the
// database object is served as if it had stayed open.
//
// The creation: what the parts and the category connections keep of the
// database (the label numbers of its element spaces, its categories and
// definitions, the tokens of its users, its commit locks and subscribers)
// was read of one creation of it, whose stamp the database object read when
// it was made (ApplicationDatabaseTemplate::ReadCreationStamp). Another
// service process may delete the database, or delete it and make it again.
// So the work that acts on what was kept asks first whether that creation
// stands: a commit and a category creation first in their transactions (a
// deletion then waits for them), a pull before each of its queries and after
// each change set's reads, a connection to a category and an opening of the
// database object before they read. Work that finds it gone lets go of
// everything kept as a deletion in this process does (ForgetGone: the root
// forgets the database object, which is deactivated and closed, so its
// category connections end) and is refused as later calls on those objects
// are, "object no longer exists"; a commit is refused through its
// CommitResult. The next open of the database makes a new object, of the
// database as it now stands.
//
// Locks: the connection pool's, the token store's, the element-space
// cache's, the commit locks', `subscriberLock` and `residencyLock` are each
// taken alone (the pool's lock is held while a new connection starts the
// retrieval pool, whose lock is a leaf; CloseIfIdle asks the pool for its
// leases under `residencyLock`). The root's map lock comes before all of
// them: `admit` takes it, and is called with none of them held. A category
// connection's own locks come before all of them. No lock is held while a
// subscriber is notified or ended.
#ifndef LIBKOBSERVICE_SRC_APPDB_DATABASEPARTS_H_
#define LIBKOBSERVICE_SRC_APPDB_DATABASEPARTS_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "appdb/connectionpool.h"
#include "appdb/connectiontokens.h"
#include "appdb/elementspacecache.h"
#include "appdb/commitlocks.h"
#include "common/smartptr.h"
#include "kobdb/applicationdatabase.h"
#include "kobinterface/kobrecords.h"
#include "support/kobconfig.h"
#include "support/retrievalpoolsource.h"
#include "zuvi/core.h"

class CategoryVCImpl;
class CommitRoom;

class DatabaseParts {
 public:
  // What the root object gives every database object it opens; shared with
  // the other database objects of the service.
  struct Environment {
    std::shared_ptr<const KOBConfig> config;
    std::wstring homeDir;  // the connections' home directory
    std::shared_ptr<RetrievalPoolSource> retrievalPools;
    // The room of the commits in flight across the process.
    std::shared_ptr<CommitRoom> commitRoom;
    Common::SmartPtr<ZUVI::ICore> core;  // serves the category connections
    // Lets the closed database of these parts in again (see the header);
    // throws ZUVI::UserException 1012. Null: never closed.
    std::function<void(DatabaseParts&)> admit;
    // Lets go of the database of these parts as a deletion does: the root's
    // map forgets its object, which is deactivated and closed (see
    // KOBImpl::ForgetDatabase). Called with no lock of the parts held; a
    // caller may hold its category connection's locks. Null: nothing to do.
    std::function<void(DatabaseParts&)> forget;
  };

  // The parts of the database `name`; makes no connection yet.
  DatabaseParts(const std::wstring& name, Environment environment);
  ~DatabaseParts();
  DatabaseParts(const DatabaseParts&) = delete;
  DatabaseParts& operator=(const DatabaseParts&) = delete;

  const KOBConfig& Config() const { return *environment.config; }

  // A connection of the pool marked leased; hold it in an
  // ApplicationDatabaseRef. Throws ZUVI::UserException 1010 when a new
  // connection cannot be made; a closed database is let in again first
  // (1012 when it cannot be).
  std::shared_ptr<ApplicationDatabase> Lease();
  // A connection of the pool marked leased when one can be had without
  // waiting and no other operation waits for one; null otherwise. For one
  // that holds a lease already and would use another.
  std::shared_ptr<ApplicationDatabase> LeaseMore() { return pool.TryTake(); }
  // A connection of the pool marked leased when the database is open and one
  // can be had without waiting, as LeaseMore; null otherwise. For work of
  // the service's own that a closed or busy database puts off.
  std::shared_ptr<ApplicationDatabase> LeaseIfOpen();

  // --- Residency (see the header) ---------------------------------------------
  // A remote call on the database object: the database is in use while it
  // lives.
  class Call {
   public:
    explicit Call(DatabaseParts& parts);
    ~Call();
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

   private:
    DatabaseParts& parts_;
  };
  // Whether the database is open. Changed only under the root's map lock.
  bool Resident();
  // Root's map lock held: marks the database open; false when it was.
  bool Admit();
  // Root's map lock held: when the database is open and not in use, closes
  // it (marked closed, its idle connections and its element-space cache
  // gone); whether it did.
  bool CloseIfIdle();
  // Whether the database is in use now.
  bool InUse();

  // --- The creation (appdb/creation.cpp; see the header) ---------------------
  // Set once, by the database object's construction, before the parts are
  // shared; read without a lock afterwards.
  void SetCreation(std::wstring stamp) { creation = std::move(stamp); }
  // The stamp of the creation the parts were read of.
  const std::wstring& Creation() const { return creation; }
  // Whether the database `db` reaches is known to be another creation now,
  // or none; asked with no transaction open on `db`. False when that cannot
  // be told (the work's own statements then meet what failed).
  bool CreationGone(ApplicationDatabase& db);
  // The same on a connection of the pool had at once, while the database
  // is open (LeaseIfOpen); false when none can be had so: the work that
  // follows asks again.
  bool CreationGone();
  // The creation is gone: ForgetGone, then ZUVI::RemoteNullPointerException
  // "object no longer exists", the answer of later calls on the old objects.
  [[noreturn]] void RefuseGone();
  // CreationGone(db), then RefuseGone when it is.
  void RequireCreation(ApplicationDatabase& db);
  // Lets go of the database as a deletion in this process does
  // (environment.forget), with an INFO line; nothing escapes it.
  void ForgetGone();

  // --- Subscriptions (category/subscriptions.cpp) ---------------------------
  // Subscribes the category connection to the category (a counted
  // reference; a connection may be listed more than once); false, listing
  // nothing, once CloseSubscriptions has run: the database was let go (by
  // another call meanwhile), and nothing would take it out of the list.
  bool AddSubscriber(const std::wstring& category, CategoryVCImpl* categoryConnection);
  // Removes every listing of it from the category's list.
  void RemoveSubscriber(const std::wstring& category, CategoryVCImpl* categoryConnection);
  // Sends NewRevisionNotification to every subscriber of the category with a
  // callback, in list order, from a copy of the list taken under the lock. A
  // subscriber whose notification fails costs one WARN line; the others are
  // notified all the same.
  void NotifySubscribers(const std::wstring& category, const std::wstring& branch,
                         kob::Revision& revision);
  // Ends every subscription: each category connection lets its client go
  // and is deactivated; no subscription is added afterwards.
  void CloseSubscriptions();
  // Takes the category connections whose client connection has closed out
  // of the subscriber lists and ends them; how many.
  std::size_t EndClosedClients();
  // The number of subscribed category connections.
  std::int64_t SubscriberCount();

  const std::wstring name;
  const Environment environment;
  ConnectionPool pool;
  ConnectionTokens tokens;
  ElementSpaceCache elementSpaces;
  // The order of the commits of this database (per branch).
  CommitLocks commits;
  // Counted by every category connection of this database while it lives.
  std::atomic<std::int64_t> categoryConnections{0};

 private:
  // Makes and connects a new connection of the pool (under the pool's lock).
  std::shared_ptr<ApplicationDatabase> MakeConnection();
  class Leasing;  // a lease being taken (databaseparts.cpp)
  // residencyLock held.
  bool InUseLocked();

  std::mutex residencyLock;
  bool resident = true;  // residencyLock; a new database is let in by its maker
  int leasing = 0;       // residencyLock: leases being taken
  int calls = 0;         // residencyLock: remote calls on the database object

  std::wstring connectString;  // the pool's lock
  std::wstring creation;       // SetCreation
  std::mutex subscriberLock;
  std::map<std::wstring, std::vector<Common::SmartPtr<CategoryVCImpl>>>
      subscribers;                  // subscriberLock
  bool subscriptionsClosed = false;  // subscriberLock
};

#endif  // LIBKOBSERVICE_SRC_APPDB_DATABASEPARTS_H_
