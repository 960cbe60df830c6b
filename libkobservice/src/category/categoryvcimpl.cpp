// The category connection: who may call it, the permission test of a branch,
// the category info, the pull operations, and letting its client go.
#include "category/categoryvcimpl.h"

#include <optional>
#include <set>
#include <utility>

#include "appdb/applicationdatabaseref.h"
#include "appdb/operationfailure.h"
#include "category/changesetcounter.h"
#include "category/commitchangeset.h"
#include "category/pullchangeset.h"
#include "common/logtext.h"
#include "common/unicode.h"
#include "kobinterface/errorcodes.h"
#include "support/answerbound.h"
#include "zuvi/exception.h"
#include "zuvi/remoteinvocationcontext.h"

using rights::kSystemBranch;
using rights::kSystemCategory;

namespace {

// Converts the connection's UTF-8 description to a wide string; a null connection or a null
// description gives an empty string, and the result serves only as the name this connection has in
// log lines.
std::wstring DescriptionOf(ZUVI::IConnection* connection) {
  const char* description = connection ? connection->getDescription() : nullptr;
  return description ? Common::Unicode::fromUtf8(description) : std::wstring();
}

}  // namespace

// Shares the database parts with the other connections of the same database and keeps the opening
// connection so later calls can be checked against it.
CategoryVCImpl::CategoryVCImpl(std::shared_ptr<DatabaseParts> parts, const std::wstring& name,
                               int id, kob::INotificationCallback* clientCallback,
                               ZUVI::IConnection* openingConnection,
                               ConnectionTokens::Entry tokenEntry)
    : database(std::move(parts)),
      categoryName(name),
      categoryId(id),
      connection(openingConnection),
      connectionId(DescriptionOf(openingConnection)),
      token(std::move(tokenEntry)),
      callback(clientCallback) {
  // Counts this open category connection; the destructor takes it off again once the pull and the
  // commit that use the database are gone.
  ++database->categoryConnections;
}

// Cancels the heartbeat monitor before anything else is torn down.
CategoryVCImpl::~CategoryVCImpl() {
  if (monitor) monitor->cancel();
  // The pull and the commit go before the count: they still use the database.
  pull.reset();
  // A commit still receiving put its client's calls first: no longer.
  if (commit && !commit->final && connection) connection->setCallsFirst(false);
  // Dropped before the count goes down, like the pull, since a commit still uses the database.
  commit.reset();
  --database->categoryConnections;
}

// Set under clientLock, the same lock under which ReleaseClient and DropHeartbeatMonitor take the
// monitor out.
void CategoryVCImpl::SetHeartbeatMonitor(ZUVI::IHeartbeatMonitor* watching) {
  std::lock_guard<std::mutex> lock(clientLock);
  monitor = watching;
}

// Returns a reference taken under the lock, so it stays usable if ReleaseClient clears the member
// meanwhile; after ReleaseClient it is null.
Common::SmartPtr<kob::INotificationCallback> CategoryVCImpl::Callback() {
  std::lock_guard<std::mutex> lock(clientLock);
  return callback;
}

// Reads the token through the shared token table on each call rather than holding a copy, so every
// permission test sees the entry's current value.
kob::UserAuthenticationToken CategoryVCImpl::Token() const { return database->tokens.Read(token); }

// Leases a database for this one test and hands it to the overload below.
int CategoryVCImpl::BranchPermissions(int branch) {
  ApplicationDatabaseRef lease(database->Lease());
  return BranchPermissions(branch, *lease);
}

// A right granted at any of four levels counts: this category on the branch, the system category
// on the branch, this category on the system branch, or the system category on the system branch;
// the grants are OR-ed.
int CategoryVCImpl::BranchPermissions(int branch, ApplicationDatabase& db) {
  const kob::UserAuthenticationToken caller = Token();
  const std::wstring& creation = database->Creation();
  return db.PermissionsGranted(categoryId, branch, caller, creation) |
         db.PermissionsGranted(kSystemCategory, branch, caller, creation) |
         db.PermissionsGranted(categoryId, kSystemBranch, caller, creation) |
         db.PermissionsGranted(kSystemCategory, kSystemBranch, caller, creation);
}

// Leases a database for this one test and hands it to the overload below.
void CategoryVCImpl::RequireBranchRight(int branch, int right, int code,
                                        const std::wstring& refusal) {
  ApplicationDatabaseRef lease(database->Lease());
  RequireBranchRight(branch, right, code, refusal, *lease);
}

// Passes when any bit of right is granted; otherwise it throws code with the refusal text followed
// by the branch number, so branch 7 gives "User has no read permission on branch 7".
void CategoryVCImpl::RequireBranchRight(int branch, int right, int code,
                                        const std::wstring& refusal, ApplicationDatabase& db) {
  if (BranchPermissions(branch, db) & right) return;
  // No rights read from a database whose tables went: the creation is gone.
  database->RequireCreation(db);
  throw ZUVI::UserException(code, (refusal + std::to_wstring(branch)).c_str(), true);
}

// Replaces the recorded list with the table and revision of each current identifier;
// ContentUnchanged later compares the database against this list.
void CategoryVCImpl::RecordDefinitions() {
  definitions.clear();
  for (const auto& entry : identifiers)
    definitions.push_back(Definition{entry.second->dataTable, entry.second->definitionRevision});
}

// Returns -1 when the stored definitions cannot be read, 0 when any recorded definition is no
// longer among them, and 1 otherwise; definitions added since then do not count, and an empty
// record always gives 1.
int CategoryVCImpl::ContentUnchanged(ApplicationDatabase& db) const {
  std::vector<ApplicationDatabase::StoredDefinition> found;
  if (!db.CurrentDefinitions(categoryId, found)) return -1;
  // A definition is its table and revision: a new one has a table of its own.
  std::set<std::pair<std::wstring, int>> current;
  for (const ApplicationDatabase::StoredDefinition& definition : found)
    current.emplace(definition.dataTable, definition.revision);
  for (const Definition& opened : definitions)
    if (!current.count({opened.dataTable, opened.revision})) return 0;
  return 1;
}

std::wstring CategoryVCImpl::ReplacedMessage() const {
  return L"Category " + categoryName +
         L" was replaced after this category connection was opened; connect to it again";
}

// Leases a database for this one check and hands it to the overload below.
void CategoryVCImpl::RequireCurrentContent(int failureCode) {
  ApplicationDatabaseRef lease(database->Lease());
  RequireCurrentContent(failureCode, *lease);
}

// Unreadable definitions throw the caller's failureCode with the database's failure text; replaced
// ones throw kCategoryReplaced with ReplacedMessage.
void CategoryVCImpl::RequireCurrentContent(int failureCode, ApplicationDatabase& db) {
  const int unchanged = ContentUnchanged(db);
  if (unchanged == 1) return;
  // Definitions unreadable, or others, in a database deleted, or deleted
  // and made again: the creation is gone.
  const std::wstring failure = unchanged < 0 ? applicationdb::DatabaseFailureMessage(
                                                   db, L"Cannot read category " + categoryName)
                                             : ReplacedMessage();
  database->RequireCreation(db);
  throw ZUVI::UserException(unchanged < 0 ? failureCode : kob::error::kCategoryReplaced,
                            failure.c_str(), true);
}

// Built once, on first use, as a function-local static.
const log4cxx::LoggerPtr& CategoryVCImpl::Logger() {
  static const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("KOBService.CategoryVC");
  return logger;
}

// The monitor and callback are taken out under the lock, but the monitor is cancelled and the
// client reference released only after the lock is gone.
void CategoryVCImpl::ReleaseClient() {
  Common::SmartPtr<ZUVI::IHeartbeatMonitor> watching;
  Common::SmartPtr<kob::INotificationCallback> client;
  {
    std::lock_guard<std::mutex> lock(clientLock);
    watching.swap(monitor);
    client.swap(callback);
  }
  if (watching) watching->cancel();
}

// Takes the monitor out without cancelling it; watching is declared before the lock, so the
// reference is released after the lock is.
void CategoryVCImpl::DropHeartbeatMonitor() {
  Common::SmartPtr<ZUVI::IHeartbeatMonitor> watching;
  std::lock_guard<std::mutex> lock(clientLock);
  watching.swap(monitor);
}

void CategoryVCImpl::LeaveSubscription() { database->RemoveSubscriber(categoryName, this); }

// The atomic exchange lets deactivate run at most once, however many threads call; a ZUVI
// exception from it is logged as a warning and not passed on.
void CategoryVCImpl::Deactivate() {
  if (deactivated.exchange(true)) return;
  try {
    deactivate();
  } catch (const ZUVI::Exception& e) {
    LOG4CXX_WARN(Logger(), L"Deactivating the category connection of "
                               << connectionId << L": "
                               << Common::logText(e.whatW(), Common::kLogMessageLimit));
  }
}

// False when there is no opening connection at all.
bool CategoryVCImpl::ClientGone() const { return connection && !connection->isOpen(); }

// Both holders are declared before the lock, so the pull and commit are destroyed only after it is
// released.
void CategoryVCImpl::End() {
  ReleaseClient();
  Deactivate();
  std::shared_ptr<PullChangeSetSpecification> droppedPull;  // dropped after the lock
  Commit droppedCommit;
  // When a pull or commit call holds operations, End leaves both in place rather than waiting.
  std::unique_lock<std::mutex> lock(operations, std::try_to_lock);
  if (!lock) return;
  droppedPull.swap(pull);
  // A commit being written keeps its own reference on its thread.
  if (commit && !commit->finalised) droppedCommit.swap(commit);
  if (droppedCommit && !droppedCommit->final && connection) connection->setCallsFirst(false);
  lock.unlock();
}

// Accepts a call only on the connection that opened this object; any other connection, or no
// invocation context, gets the same exception a vanished object would give.
void CategoryVCImpl::RequireOpeningConnection() const {
  ZUVI::IRemoteInvocationContext* context = ZUVI::IRemoteInvocationContext::current();
  if (context && context->getConnection() == connection.get()) return;
  LOG4CXX_DEBUG(Logger(), L"Refusing a call on the category connection of "
                              << connectionId << L" from another connection");
  throw ZUVI::RemoteNullPointerException(L"object no longer exists", false);
}

void CategoryVCImpl::heartbeat() { RequireOpeningConnection(); }

std::wstring CategoryVCImpl::getVersion() {
  RequireOpeningConnection();
  return kob::CategoryVCSkeleton::getVersion();
}

kob::CategoryInfo CategoryVCImpl::GetCategoryInfo() {
  RequireOpeningConnection();
  return kob::CategoryInfo();
}

// --- Pull -----------------------------------------------------------------------

std::wstring CategoryVCImpl::PreparePullChangeSet(const kob::BranchRange& branchRange,
                                                  const bool& labelsOnly) {
  RequireOpeningConnection();
  LOG4CXX_INFO(Logger(), L"Preparing pull changeset for branchrange=("
                             << branchRange.branch << L"," << branchRange.revLow << L"-"
                             << branchRange.revHigh << L"), category="
                             << Common::logText(categoryName));
  // Serialises with PullNextChanges and End, which also touch pull under operations.
  std::lock_guard<std::mutex> lock(operations);
  return PrepareChangeSet(branchRange, false, labelsOnly, false, {});
}

std::wstring CategoryVCImpl::PreparePullSnapshot(
    const kob::BranchRev& branchRev, const bool& labelsOnly, const bool& skipInactive,
    const std::vector<kob::CategoryRevision>& categoryRevisions) {
  RequireOpeningConnection();
  LOG4CXX_INFO(Logger(), L"Preparing snapshot for branchrev=("
                             << branchRev.branch << L"," << branchRev.rev << L"), category="
                             << Common::logText(categoryName) << L", labelsOnly="
                             << (labelsOnly ? 1 : 0) << L", skipInactive="
                             << (skipInactive ? 1 : 0));
  // A snapshot is a range from revision 0 up to the asked one: branchRev (3, 42) becomes branch 3,
  // revisions 0 to 42.
  kob::BranchRange range;
  range.branch = branchRev.branch;
  range.revLow = 0;
  range.revHigh = branchRev.rev;
  std::lock_guard<std::mutex> lock(operations);
  return PrepareChangeSet(range, true, labelsOnly, skipInactive, categoryRevisions);
}

// Runs with operations held by the caller; at most one pull exists per connection, and a new
// prepare replaces the old one only after the checks pass.
std::wstring CategoryVCImpl::PrepareChangeSet(
    const kob::BranchRange& range, bool snapshot, bool labelsOnly, bool skipInactive,
    const std::vector<kob::CategoryRevision>& categoryRevisions) {
  const auto discard = [this] {
    LOG4CXX_DEBUG(Logger(), L"Discarding unfinished changeset " << Common::logText(pull->Id()));
    pull.reset();
  };
  {
    // A refused prepare leaves the unfinished pull alone, unless that holds
    // the connections the checks need (the pool's last one, say): then it
    // goes first, and the checks never wait for it.
    std::optional<ApplicationDatabaseRef> lease;
    if (pull && pull->HoldsConnections()) {
      if (std::shared_ptr<ApplicationDatabase> free = database->LeaseMore())
        lease.emplace(std::move(free));
      else
        discard();
    }
    // With no pull holding connections, or one discarded, a normal lease is used.
    if (!lease) lease.emplace(database->Lease());
    RequireBranchRight(range.branch, kReadRight, kob::error::kReadNotPermitted,
                       L"User has no read permission on branch ", **lease);
    RequireCurrentContent(kob::error::kPullNotPrepared, **lease);
  }
  // Checks passed: the earlier pull, if still there, goes before the new one is made.
  if (pull) discard();
  // Each pull gets the next changeset number, a retrieval pool, and the configured maximum of
  // database connections as its limit.
  pull = std::make_shared<PullChangeSetSpecification>(
      *this, NextChangeSetNumber(), database->environment.retrievalPools->Get(),
      static_cast<std::size_t>(database->Config().DBMaxConnections));
  // A failed prepare leaves no half-made pull behind; the error still reaches the caller.
  try {
    return pull->PrepareChangeSet(range, snapshot, labelsOnly, skipInactive, categoryRevisions);
  } catch (...) {
    pull.reset();
    throw;
  }
}

kob::ChangeSet CategoryVCImpl::PullNextChanges(const wchar_t* changeSetId) {
  RequireOpeningConnection();
  // A null id becomes an empty string before it is logged and compared.
  const std::wstring asked(changeSetId ? changeSetId : L"");
  LOG4CXX_INFO(Logger(), L"Pulling changes for changeset " << Common::logText(asked));
  std::lock_guard<std::mutex> lock(operations);
  if (!pull)
    throw ZUVI::UserException(kob::error::kNoPull,
                              L"No change set available to retrieve changes from", true);
  // The error names the current pull's id so the client can see which one is open.
  if (asked != pull->Id())
    throw ZUVI::UserException(
        kob::error::kWrongPull,
        (L"Pulling changes for wrong change set (" + pull->Id() + L")").c_str(), true);
  kob::ChangeSet changeSet;
  try {
    // Any failure ends the pull, so the client must prepare a new one.
    pull->GetNextChanges(changeSet, AnswerBound::OfCurrentCall());
  } catch (...) {
    pull.reset();
    throw;
  }
  // After the final batch the pull is gone, and a further call gets kNoPull.
  if (changeSet.final) {
    LOG4CXX_INFO(Logger(), L"Changeset " << Common::logText(asked) << L" completed");
    pull.reset();
  }
  return changeSet;
}
