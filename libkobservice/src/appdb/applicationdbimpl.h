// ApplicationDBImpl: the served object of one application database, made by
// the root object the first time a client opens that name and kept while a
// client connection that opened it stays open, a holder in the process
// keeps it, or it is open (until the service shuts down, or the database
// is deleted). The root may close it while it is idle to stay within
// MaxOpenDatabases (see DatabaseParts: its connections go, the object and
// its clients' logins stay); its next call opens it again.
//
// It owns (in its DatabaseParts) the pool of database connections every
// operation leases for its own duration, the user tokens of the client
// connections that authenticated, and the category connections subscribed
// per category. Its
// construction verifies the revision support tables or creates them.
//
// It also keeps the element spaces of its categories (the element-space
// cache), and lets one category creation run at a time.
//
// What a client leaves behind ends with the client connection: the root
// object's sweeper (Sweep) ends every category connection whose opening
// connection has closed (with or without a callback: its pull with its
// leases and active-set tables, its unwritten commit, its subscription and
// heartbeat monitor go), forgets the tokens and users of closed connections,
// and closes pooled database connections gone idle; while a database an
// earlier build made keeps foreign keys that this build's tables do without,
// it also drops them, a second at a time, on a connection it can have
// without waiting. The pool holds at most
// DBMaxConnections; an operation waits DBConnectionWait for one to come
// free.
//
// Every remote operation: one INFO line naming it; a leased connection; where
// protected, the caller's permissions; where it changes data, a transaction
// that is committed (a failed commit is a failed operation) and that runs
// again when it conflicted with a concurrent one (RetryConflicts), except a
// counter's draw, which the database layer runs in a transaction of its own
// and repeats after a conflict with another drawer; a failed
// database call throws ZUVI::UserException with the operation's code and the
// database layer's error text. No lock of this object is held during a
// database call.
//
// Made by the root object, which hands it what it needs (Environment: the
// configuration, the home directory, the retrieval pool, the core, and the
// handlers that let a closed database in again and forget a deleted one).
// The handlers hold the root object, so the root outlives every database
// object it made; this object calls nothing else of the root. A database
// deleted, or deleted and made again, through another service process is
// forgotten the same way once an operation finds it (see databaseparts.h).
// What its category connections use (the pool, the tokens, the element-space
// cache, the commit locks, the subscriber lists, the count of category
// connections) lives in its DatabaseParts, which it shares with them: they
// never call this object.
//
// Locks (those of the parts: see databaseparts.h): `categoryCreation` (held
// for the whole of a CreateCategory, so that creations of one database,
// which all add a revision on the system branch, run one after the other;
// under it, with its lease and before any transaction, the creation takes
// the database's category lock, which those of other processes wait for)
// comes first; then the pool's, the tokens', the element-space cache's, the
// users', and the parts' lock over the subscribers, each taken alone, except
// that the pool's lock is held while a new connection starts the retrieval
// pool (whose lock is a leaf). A category connection's own locks come before
// all of them but `categoryCreation`, which is never taken under them. The
// branch gate (branch creations together, removals alone) is taken with a
// lease held, before the transaction, and no other lock of this object is
// taken under it. Logger "KOBService.ApplicationDB".
#ifndef LIBKOBSERVICE_SRC_APPDB_APPLICATIONDBIMPL_H_
#define LIBKOBSERVICE_SRC_APPDB_APPLICATIONDBIMPL_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "appdb/branchgate.h"
#include "appdb/connectionpool.h"
#include "appdb/connectiontokens.h"
#include "appdb/databaseparts.h"
#include "appdb/elementspacecache.h"
#include "appdb/rights.h"
#include "appdb/setdomains.h"
#include "appdb/commitlocks.h"
#include "common/smartptr.h"
#include "kobdb/applicationdatabase.h"
#include "kobinterface/applicationdb.h"
#include "support/kobconfig.h"
#include "support/retrievalpoolsource.h"

class ApplicationDatabaseRef;
class CategoryVCImpl;

class ApplicationDBImpl : public kob::ApplicationDBSkeleton {
 public:
  // Permission bits of the operations served here, held per branch on the
  // system category.
  static constexpr int kAccessRight = rights::kAccessRight;
  static constexpr int kDeleteRight = rights::kDeleteRight;
  static constexpr int kCreateBranchRight = rights::kCreateBranchRight;
  static constexpr int kDeleteBranchRight = rights::kDeleteBranchRight;
  static constexpr int kReadRight = rights::kReadRight;
  static constexpr int kWriteRight = rights::kWriteRight;
  static constexpr int kAuthRight = rights::kAuthRight;

  // What the root object gives every database object it opens; its
  // `forget` is told of the database's deletion (DeleteDatabase), on the
  // deleting call's thread, with no lock of this object held.
  using Environment = DatabaseParts::Environment;

  // Verifies the revision support tables or creates them, and reads the
  // stamp of the creation it serves (DatabaseParts::Creation); throws
  // ZUVI::UserException 1010 or 1020, and then the object is not made.
  ApplicationDBImpl(const wchar_t* databaseName, Environment environment);

  // A connection of the pool marked leased; hold it in an
  // ApplicationDatabaseRef. Throws ZUVI::UserException 1010 when a new
  // connection cannot be made.
  std::shared_ptr<ApplicationDatabase> GetDatabaseConnection() { return parts->Lease(); }

  // --- Subscriptions (DatabaseParts) ---------------------------------------
  bool AddSubscriber(const std::wstring& category, CategoryVCImpl* categoryConnection) {
    return parts->AddSubscriber(category, categoryConnection);
  }
  void RemoveSubscriber(const std::wstring& category, CategoryVCImpl* categoryConnection) {
    parts->RemoveSubscriber(category, categoryConnection);
  }
  void NotifySubscribers(const std::wstring& category, const std::wstring& branch,
                         kob::Revision& revision) {
    parts->NotifySubscribers(category, branch, revision);
  }
  // Ends every subscription: each category connection lets its client go
  // and is deactivated. Also run by the destructor.
  void Close() { parts->CloseSubscriptions(); }
  // The number of subscribed category connections.
  std::int64_t GetSubscriberCount() { return parts->SubscriberCount(); }

  ElementSpaceCache& ElementSpaces() { return elementSpaces; }
  // The order of the commits of this database (per branch).
  CommitLocks& Commits() { return commitLocks; }

  // The connection whose call is being served on this thread; null outside
  // a remote call.
  static ZUVI::IConnection* CallingConnection();
  // The token of the connection whose call is being served on this thread
  // (the empty token outside a remote call).
  kob::UserAuthenticationToken CallerToken();
  // The token entry of that connection, for a category connection to keep.
  ConnectionTokens::Entry CallerTokenEntry();
  ConnectionTokens& Tokens() { return tokens; }

  const std::wstring& Name() const { return databaseName; }
  const KOBConfig& Config() const { return parts->Config(); }
  // The retrieval pool the pulls of this database's category connections
  // run on.
  RetrievalPoolSource& RetrievalPools() const { return *parts->environment.retrievalPools; }
  std::size_t PoolSize() { return pool.Size(); }
  std::size_t LeasedConnections() { return pool.Leased(); }

  // --- What clients hold -----------------------------------------------------
  // Records that the client on `connection` opened this database (kept
  // while the connection is open).
  void AddUser(ZUVI::IConnection* connection);
  // Whether a client connection that opened the database is still open.
  bool HeldByOpenClient();
  // Whether no client uses the database now: no remote call on this object,
  // no category connection (subscribed or ending, with its pull and its
  // commit), no database connection leased or being leased. Such a
  // database can be closed (DatabaseParts::CloseIfIdle).
  bool Idle() { return !parts->InUse(); }
  // The parts shared with the category connections.
  DatabaseParts& Parts() { return *parts; }

  // Every remote call counts as a use of the database while it runs.
  void invoke(const int& methodId, ZUVI::IPacketExtractor& arguments,
              ZUVI::IPacketInserter& result) override;
  void notify(const int& methodId, ZUVI::IPacketExtractor& arguments) override;
  // Ends what clients whose connections have closed left behind (see the
  // header), closes database connections idle for `idleConnectionTime`, and
  // while the opening left foreign keys to drop, drops more of them for a
  // second at most; whether it ended or closed anything.
  bool Sweep(std::chrono::milliseconds idleConnectionTime);
  // The category connections of this database that live.
  std::int64_t CategoryConnections() const { return parts->categoryConnections.load(); }

  // Every ':' of name replaced by '_'.
  static std::wstring SanitizeName(std::wstring name);

  // Records an administrative change as a new revision of the system
  // category on the system branch, following its head, authored by the
  // caller's token user or "system". Runs in the caller's transaction on
  // the caller's lease; throws ZUVI::UserException 2172 when the system
  // branch cannot be read or the revision cannot be added.
  kob::Revision AddSystemRevision(ApplicationDatabaseRef& lease, const std::wstring& comment);

  // Adds the element spaces of the identifier's indices and of its element
  // range (when named) to elementSpaces, appends one domain per index to
  // domains (column "i" when the index is named after its element space),
  // and sets kind from the datatype ("double", "integer", "string",
  // "datetime", case included; any other leaves it). Refuses nothing.
  static void BuildSetDomains(const kob::Identifier& identifier, ElementSpaceSet& elementSpaces,
                              std::vector<IndexDomain>& domains, int& kind);

  // --- Authentication ------------------------------------------------------
  bool Authenticate(const kob::UserAuthenticationToken& token) override;

  // --- Settings, counters, deletion ----------------------------------------
  bool DeleteDatabase() override;
  std::wstring GetValue(const wchar_t* key) override;
  bool SetValue(const wchar_t* key, const wchar_t* value) override;
  std::int32_t NextUniqueInteger(const wchar_t* key) override;

  // --- Branches, categories and authorization profiles ---------------------
  std::vector<kob::BranchInfo> EnumerateBranches(const bool& activeOnly) override;
  kob::BranchInfo GetBranchByName(const wchar_t* name) override;
  kob::BranchInfo GetBranchById(const std::int32_t& branch) override;
  kob::BranchInfo CreateBranch(const wchar_t* name, const kob::BranchRev& branchPoint,
                               const kob::CommitInfo& info, const std::int32_t& authId) override;
  bool DeleteBranch(const wchar_t* name) override;
  bool ReplaceBranchRangeWithSnapshot(const wchar_t* name, const std::int32_t& revision,
                                      const wchar_t* snapshotBranch) override;
  bool SetBranchStatus(const std::int32_t& branch, const bool& active) override;
  kob::BranchInfo GetGlobalBranch() override;
  bool SetGlobalBranch(const std::int32_t& branch) override;
  std::vector<kob::Revision> GetRevisions(const std::int32_t& branch, const std::int32_t& lowRev,
                                          const std::int32_t& highRev) override;
  std::vector<kob::CategoryInfo> EnumerateCategories() override;
  kob::CategoryInfo GetCategoryByName(const wchar_t* name) override;
  kob::CategoryInfo GetCategoryById(const std::int32_t& category) override;
  Common::SmartPtr<kob::ICategoryVC> CreateCategory(
      const wchar_t* categoryName, const std::vector<kob::Identifier>& identifiers,
      kob::INotificationCallback* notificationCallback) override;
  Common::SmartPtr<kob::ICategoryVC> ConnectToCategory(
      const wchar_t* categoryName, const std::vector<kob::Identifier>& identifiers,
      kob::INotificationCallback* notificationCallback) override;
  std::vector<kob::AuthorizationProfile> EnumerateAuthorizationProfiles(
      const bool& activeOnly) override;
  std::int32_t CreateAuthorizationProfile(const kob::AuthorizationProfile& profile) override;
  kob::AuthorizationProfile GetAuthorizationProfileByName(const wchar_t* name) override;
  kob::AuthorizationProfile GetAuthorizationProfileById(const std::int32_t& authId) override;
  bool SetAuthorizationProfileStatus(const std::int32_t& authId, const bool& active) override;
  bool SetBranchAuthorization(const std::int32_t& branch, const std::int32_t& authId) override;

 protected:
  ~ApplicationDBImpl() override;

 private:
  // Verifies the revision support tables, or creates them in one
  // transaction, and keeps the stamp of the creation; true, or
  // ZUVI::UserException 1010 or 1020. A creation that fails beside another
  // one (another process making the database at once) runs again within
  // a call's budget of time.
  bool ConnectToApplicationDatabase();
  // After a creation failed: whether kvtable is there all the same, which
  // another creation made (or one broken off, which the next completes).
  static bool MadeBeside(ApplicationDatabase& db);
  // Keeps the stamp of the creation `db` reaches (DatabaseParts::
  // SetCreation); ZUVI::UserException 1010 when it cannot be read.
  void ReadCreation(ApplicationDatabase& db);

  // The permission bits the caller's token holds on the system category for
  // `branch` ORed with those for the system branch: a right on the system
  // branch counts for every branch. A read that fails yields no bits and
  // reports nothing but a conflict (ConflictCount), which a transaction
  // asking it inside is then lost to (TransactionGuard, RetryConflicts).
  int BranchRights(ApplicationDatabase& db, int branch);
  // Those for the system branch alone.
  int SystemRights(ApplicationDatabase& db);
  // The branches a deletion of `branch` (revision 0) or a fold of its range
  // up to `revision` into `snapshot` removes, ascending; ZUVI::UserException
  // 2054 when they cannot be read.
  std::vector<int> RemovedBranches(ApplicationDatabase& db, int branch, int revision, int snapshot);
  // 2053 naming the first removed branch the caller may not delete.
  void CheckRemovalRights(ApplicationDatabase& db, const std::vector<int>& removed);
  // 2052 when the global branch is among the removed (the current views
  // would show nothing); `change` opens the text.
  void KeepGlobalBranch(ApplicationDatabase& db, const std::vector<int>& removed,
                        const std::wstring& change);
  // Serves a category connection that CreateCategory or ConnectToCategory
  // made: activated, subscribed, and its callback watched by heartbeats.
  // When a step fails, what the earlier ones did is undone. The result
  // carries a reference of its own up to the reply: a client that closed
  // meanwhile may have the sweeper end the connection (unsubscribed,
  // deactivated) before the reply names it, which then releases it.
  Common::SmartPtr<kob::ICategoryVC> Serve(
      const Common::SmartPtr<CategoryVCImpl>& categoryConnection);
  // The sweeper's try at the foreign keys to rev the opening left: on a
  // connection had without waiting, while the database is open.
  void DropRevisionReferences();

  // Shared with the category connections; the references name its parts.
  const std::shared_ptr<DatabaseParts> parts;
  ConnectionPool& pool;
  ConnectionTokens& tokens;
  ElementSpaceCache& elementSpaces;
  CommitLocks& commitLocks;
  std::wstring databaseName;
  std::mutex categoryCreation;
  BranchGate branchGate;
  // Whether the opening left foreign keys to rev of data and namespace
  // tables to drop (ApplicationDatabase::DropRevisionReferences); written by
  // the construction, then by the sweeper alone.
  std::atomic<bool> revisionReferencesLeft{false};
  std::mutex usersLock;                                                     // a leaf
  std::map<ZUVI::IConnection*, Common::SmartPtr<ZUVI::IConnection>> users;  // usersLock
};

#endif  // LIBKOBSERVICE_SRC_APPDB_APPLICATIONDBIMPL_H_
