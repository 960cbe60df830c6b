// CategoryVCImpl: one client's connection to one category, the served
// kob::ICategoryVC object that CreateCategory and ConnectToCategory make
// (a category connection).
//
// It knows the category's element spaces and identifiers as database-layer
// objects, the client's callback object and the heartbeat monitor that
// watches it, and at most one pull and one commit in progress. A finalised
// commit is written by a commit thread of its own, which holds the commit
// and this object until it ends; meanwhile the connection may prepare a
// new commit, which the ending thread leaves alone.
//
// Who may call it: only the connection that opened it (the same connection
// object). A call that arrives on any other connection gets the library's
// answer for an unknown object, -1 "object no longer exists"; the owner is
// not affected.
//
// Lifetime: reference counted, deleted with its last reference. The core
// holds one while it is activated, the subscriber list of its category one
// while it is subscribed, its heartbeat responder one while the monitor
// runs, and the call that opened it one until its reply names it (so one
// whose client left meanwhile goes after the reply); whoever drops the last
// one runs the destructor (a dispatcher thread, the heartbeat thread, the
// sweeper, the shut-down), which cancels a monitor still held and drops a
// pull in progress. It ends (End) when the
// connection that opened it closes, whether or not it has a callback: the
// database object's sweeper takes it out of the subscriber list and ends it.
// The object holds the parts of its database (DatabaseParts: the pool it
// leases from, the token store, the element-space cache, the commit locks,
// the subscriber lists, the configuration and the retrieval pool), never
// the database object itself; the connection that opened it; and that
// connection's token entry (shared with the token store, so a later
// Authenticate on the connection is seen). It tells the parts of its own
// end only: the count of category connections (its destructor, on whichever
// thread drops the last reference, no lock of it held) and, after failed
// heartbeats, its subscription (LeaveSubscription, on the heartbeat thread,
// no lock of it held).
//
// What is fixed once it is served: the category's name and id, the opening
// connection and its description, the token entry, the two maps of element
// spaces and identifiers, and the stored definition each identifier was
// opened on. The opening call fills the maps and records the definitions
// before it activates the object; nothing changes them afterwards, so they
// are read without a lock. The database-layer objects in the maps are shared
// (element spaces with every category connection of the database,
// identifiers with this object's commit thread) and are used bound, one
// thread at a time. When the category is declared again, what matters is
// whether the identifiers of this connection still stand as they were: one
// dropped from the category, or whose definition changed (its kind, indices
// or element spaces, stored as a new definition in a new table), would
// leave the maps no longer the category's, so pulls and commits are then
// refused (kob::error::kCategoryReplaced) and the client opens the category
// again. A declaration that leaves them as they were (the same identifiers,
// or changes to identifiers this connection does not use) leaves the
// connection working.
//
// Locks:
//  - `operations`: serialises the pull and commit operations of this object.
//    Each remote operation that reads or replaces the pull or the commit in
//    progress holds it for its whole length; a commit thread takes it only
//    to drop its own commit, and never holds it while it calls a client back
//    or waits for anything. Taken before any lock of the database, before the
//    connection pool's, and before binding a database-layer object; never
//    taken under the database's commit locks.
//  - `clientLock`: the callback and the heartbeat monitor. A leaf: held only
//    to copy or swap them, never while calling out.
// Logger "KOBService.CategoryVC".
#ifndef LIBKOBSERVICE_SRC_CATEGORY_CATEGORYVCIMPL_H_
#define LIBKOBSERVICE_SRC_CATEGORY_CATEGORYVCIMPL_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <log4cxx/logger.h>

#include "appdb/connectiontokens.h"
#include "appdb/databaseparts.h"
#include "appdb/rights.h"
#include "common/smartptr.h"
#include "kobdb/setidentifier.h"
#include "kobinterface/categoryvc.h"
#include "kobinterface/notificationcallback.h"
#include "zuvi/connection.h"
#include "zuvi/heartbeatmonitor.h"

class ApplicationDatabaseRef;
class CommitChangeSetSpecification;
class PullChangeSetSpecification;

class CategoryVCImpl : public kob::CategoryVCSkeleton {
 public:
  using ElementSpaceMap = std::map<std::wstring, std::shared_ptr<SetIdentifier>>;
  using IdentifierMap = std::map<std::wstring, std::shared_ptr<MultiDimensionalIdentifier>>;

  // Permission bits tested here: read and write a branch.
  static constexpr int kReadRight = rights::kReadRight;
  static constexpr int kWriteRight = rights::kWriteRight;

  // For the client on `connection` (a counted reference is kept), whose
  // token entry is `token`; `callback` may be null.
  CategoryVCImpl(std::shared_ptr<DatabaseParts> database, const std::wstring& categoryName,
                 int categoryId, kob::INotificationCallback* callback,
                 ZUVI::IConnection* connection, ConnectionTokens::Entry token);

  // --- Filled by the opening call, before the object is served ------------
  ElementSpaceMap& ElementSpaces() { return elementSpaces; }
  const ElementSpaceMap& ElementSpaces() const { return elementSpaces; }
  IdentifierMap& Identifiers() { return identifiers; }
  const IdentifierMap& Identifiers() const { return identifiers; }
  // Keeps the monitor that watches the callback.
  void SetHeartbeatMonitor(ZUVI::IHeartbeatMonitor* monitor);
  // Records the stored definition of every identifier in the map (its data
  // table and definition revision, as opening found or made it).
  void RecordDefinitions();

  // --- Read by the pull, the commit, the subscriptions ----------------------
  // The parts of the database, shared with it.
  DatabaseParts& Database() const { return *database; }
  const std::wstring& CategoryName() const { return categoryName; }
  int CategoryId() const { return categoryId; }
  // The description of the opening connection, as the log lines name it.
  const std::wstring& ConnectionId() const { return connectionId; }
  // The callback object (null when none was passed or it has been let go).
  Common::SmartPtr<kob::INotificationCallback> Callback();
  // A copy of the token of the opening connection, as it stands now.
  kob::UserAuthenticationToken Token() const;

  // The permission bits the caller holds on `branch` for this category:
  // what the token's roles are granted, now, for the category and for the
  // system category, each on the branch and on the system branch. Leases a
  // connection for the test.
  int BranchPermissions(int branch);
  int BranchPermissions(int branch, ApplicationDatabase& db);
  // Refuses with `code` and `refusal` followed by the branch number unless
  // the caller holds `right` on `branch`; leases a connection, or reads on
  // `db` (with no transaction open). Before it refuses, it asks whether the
  // database is still the creation the connection was opened on (a deleted
  // one grants nothing), and refuses as DatabaseParts::RefuseGone when not.
  void RequireBranchRight(int branch, int right, int code, const std::wstring& refusal);
  void RequireBranchRight(int branch, int right, int code, const std::wstring& refusal,
                          ApplicationDatabase& db);

  // Whether every identifier of this connection is still in the category's
  // content stored in `db`, with the definition it was opened on: 1; 0 when
  // one was dropped or defined anew since (what a commit wrote through it no
  // reader would see); -1 when the read failed (its text kept in `db`). One
  // statement; a commit asks it inside its transaction once its revision
  // row is written, so that a re-declaration whose system revision comes
  // before the commit's is seen (see commitworker.cpp).
  int ContentUnchanged(ApplicationDatabase& db) const;
  // The message of kob::error::kCategoryReplaced.
  std::wstring ReplacedMessage() const;
  // Refuses with kob::error::kCategoryReplaced when the content has been replaced, with
  // `failureCode` when it cannot be read. Leases a connection, or reads on
  // `db` (with no transaction open). Asks first, as RequireBranchRight does,
  // whether the database is still the creation the connection was opened
  // on.
  void RequireCurrentContent(int failureCode);
  void RequireCurrentContent(int failureCode, ApplicationDatabase& db);

  // The logger "KOBService.CategoryVC", shared with the pull and the commit.
  static const log4cxx::LoggerPtr& Logger();

  // --- Ending ---------------------------------------------------------------
  // Lets the client go: cancels and drops the heartbeat monitor, drops the
  // callback. Must not run on the heartbeat thread inside this object's
  // monitor callback (cancel waits for that callback).
  void ReleaseClient();
  // Drops the heartbeat monitor without cancelling it (its callback ends it).
  void DropHeartbeatMonitor();
  // Takes the object out of its category's subscriber list.
  void LeaveSubscription();
  // Takes the object out of the core once; later calls do nothing.
  void Deactivate();
  bool Deactivated() const { return deactivated.load(); }
  // Whether the connection that opened it has closed (false when it was
  // opened outside a remote call).
  bool ClientGone() const;
  // The client is gone: lets it go (ReleaseClient), deactivates the object,
  // and drops the pull in progress (its leases and active-set tables) and a
  // commit not yet handed to a commit thread, unless an operation runs (then
  // they go with the object when that operation has let go of it). Already
  // taken out of the subscriber list by the caller.
  void End();

  // --- kob::ICategoryVC -------------------------------------------------------
  void heartbeat() override;
  std::wstring getVersion() override;
  kob::CategoryInfo GetCategoryInfo() override;
  std::wstring PreparePullChangeSet(const kob::BranchRange& branchRange,
                                    const bool& labelsOnly) override;
  std::wstring PreparePullSnapshot(
      const kob::BranchRev& branchRev, const bool& labelsOnly, const bool& skipInactive,
      const std::vector<kob::CategoryRevision>& categoryRevisions) override;
  kob::ChangeSet PullNextChanges(const wchar_t* changeSetId) override;
  std::wstring PrepareCommitChangeSet(const kob::BranchRev& commitBase,
                                      const kob::BranchRev& mergeFrom,
                                      const kob::CommitInfo& info) override;
  bool PushNextChanges(const wchar_t* changeSetId, const kob::ChangeSet& changeSet) override;
  bool FinalizeCommit(const wchar_t* changeSetId,
                      kob::INotificationCallback* notificationCallback) override;
  kob::IdentifierValues GetValueLog(const kob::Identifier& id,
                                    const std::vector<std::int32_t>& tuple,
                                    const kob::BranchRange& branchRange) override;

 protected:
  ~CategoryVCImpl() override;

 private:
  // Refuses a call that did not arrive on the opening connection, as the
  // library refuses a call of an unknown object.
  void RequireOpeningConnection() const;
  // The common step of both prepares (operations lock held).
  std::wstring PrepareChangeSet(const kob::BranchRange& range, bool snapshot, bool labelsOnly,
                                bool skipInactive,
                                const std::vector<kob::CategoryRevision>& categoryRevisions);

  const std::shared_ptr<DatabaseParts> database;
  const std::wstring categoryName;
  const int categoryId;
  const Common::SmartPtr<ZUVI::IConnection> connection;
  const std::wstring connectionId;
  const ConnectionTokens::Entry token;
  // What an identifier of the map was opened on.
  struct Definition {
    std::wstring dataTable;
    int revision = 0;
  };
  std::vector<Definition> definitions;
  ElementSpaceMap elementSpaces;
  IdentifierMap identifiers;

  std::mutex operations;
  // --- Commit (commit thread) -------------------------------------------------
  using Commit = std::shared_ptr<CommitChangeSetSpecification>;
  // Body of the commit thread: writes the commit, then lets it go.
  void RunCommit(const Commit& commit);
  // Writes the commit in one transaction, reports through its callback and
  // notifies the subscribers; false when it failed (and was rolled back).
  bool FinalizeCommitWorker(const Commit& commit);
  // The labels, or the values, of one change set; throw ZUVI::UserException
  // 3070 or 3080, 3090 or 3100. The element spaces labelled are bound to
  // the lease already.
  void CommitNextElementChanges(ApplicationDatabaseRef& lease, int revision,
                                kob::ChangeSet& changeSet, CommitChangeSetSpecification& commit);
  void CommitNextIdentifierChanges(ApplicationDatabaseRef& lease, int revision,
                                   kob::ChangeSet& changeSet, CommitChangeSetSpecification& commit);
  // Sends the outcome to the commit's callback, when it has one; a failure
  // to send costs a WARN line.
  void ReportCommitResult(const CommitChangeSetSpecification& commit,
                          const kob::CommitResult& result);
  // Drops the commit in progress when it is still `commit`.
  void EndCommit(const Commit& commit);

  std::shared_ptr<PullChangeSetSpecification> pull;  // operations
  Commit commit;                                     // operations

  std::mutex clientLock;
  Common::SmartPtr<kob::INotificationCallback> callback;  // clientLock
  Common::SmartPtr<ZUVI::IHeartbeatMonitor> monitor;      // clientLock

  std::atomic<bool> deactivated{false};
};

#endif  // LIBKOBSERVICE_SRC_CATEGORY_CATEGORYVCIMPL_H_
