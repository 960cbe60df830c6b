// Test support: see history.h.
#include "history.h"

#include <climits>
#include <stdexcept>

#include "appdb/applicationdatabaseref.h"
#include "appdb/transactionguard.h"

namespace kobservicetest {
namespace {

// Each wide character is cast to char, so only ASCII text passes through unchanged.
std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

// Turns a failed database call into an exception that carries the layer's own error message, so
// the test stops with the database's reason.
[[noreturn]] void Failed(const char* what, ApplicationDatabase& db) {
  throw std::runtime_error(std::string(what) + ": " + Narrow(db.getErrorMessage()));
}

}  // namespace

// Opening through the service also records the name, so the database is deleted when the service
// is dropped.
History::History(TestService& service, const std::wstring& name) : db_(service.Database(name)) {}

// Every method leases a connection of its own for the one call. The branch's current head is read
// first so that the new revision follows it. The value returned is the rev part of the new
// revision's branch point.
int History::Commit(int branch, int category, const std::wstring& comment) {
  ApplicationDatabaseRef lease(db_->GetDatabaseConnection());
  kob::BranchInfo info;
  kob::Revision revision;
  if (!lease->GetBranchInfoById(branch, info) ||
      !lease->AddRevision(category, branch, info.head, L"tester", comment, revision))
    Failed("commit", *lease);
  return revision.branchRev.rev;
}

// authId is set before the call because CreateBranch reads it from `info`; the call then fills in
// info.id.
int History::Branch(int revision, const std::wstring& name, int authId) {
  ApplicationDatabaseRef lease(db_->GetDatabaseConnection());
  kob::BranchInfo info;
  info.authId = authId;
  if (!lease->CreateBranch(revision, name, L"tester", L"made by the test", info))
    Failed("branch", *lease);
  return info.id;
}

// With prefix L"b" and count 3, this creates b0, b1 and b2 from `revision`. Any failure throws
// before Commit is reached; a count of 0 or less commits an empty transaction.
void History::Branches(int revision, const std::wstring& prefix, int count) {
  ApplicationDatabaseRef lease(db_->GetDatabaseConnection());
  TransactionGuard transaction(lease);
  for (int i = 0; i < count; ++i) {
    kob::BranchInfo info;
    if (!lease->CreateBranch(revision, prefix + std::to_wstring(i), L"tester", L"one of many",
                             info))
      Failed("branch", *lease);
  }
  if (!transaction.Commit()) Failed("commit", *lease);
}

// profile.id is filled in by AddAuthorizationProfile.
int History::Profile(const std::wstring& name) {
  ApplicationDatabaseRef lease(db_->GetDatabaseConnection());
  kob::AuthorizationProfile profile;
  profile.name = name;
  kob::RoleCategoryAuthorization nothing;
  nothing.role = -1;
  nothing.category = 1;
  nothing.permission = 0;
  profile.authorizations.push_back(nothing);
  if (!lease->AddAuthorizationProfile(profile)) Failed("profile", *lease);
  return profile.id;
}

// Delete, then insert, so a repeated Grant for the same profile and role replaces the row rather
// than adding one. Grant(7, 3, 5) runs "... where authid=7 and roleid=3 and catid=1" and then
// inserts (7,3,1,5). Each statement runs on its own lease, outside any common transaction.
void History::Grant(int profile, int role, int bits) {
  const std::wstring p = std::to_wstring(profile), r = std::to_wstring(role);
  Exec(L"delete from " + Table(L"permission") + L" where authid=" + p + L" and roleid=" + r +
       L" and catid=1");
  Exec(L"insert into " + Table(L"permission") + L" (authid,roleid,catid,permission) values (" + p +
       L"," + r + L",1," + std::to_wstring(bits) + L")");
}

void History::SetProfile(int branch, int profile) {
  ApplicationDatabaseRef lease(db_->GetDatabaseConnection());
  if (!lease->SetBranchAuthorization(branch, profile)) Failed("branch profile", *lease);
}

// An identifier "ids" is given the table "t_ids"; each table is set at the category's revision.
// Because || short-circuits, no content is written when CreateCategory fails.
int History::Category(const std::wstring& name, int revision,
                      const std::vector<std::wstring>& identifiers) {
  ApplicationDatabaseRef lease(db_->GetDatabaseConnection());
  kob::CategoryInfo category;
  category.name = name;
  category.revision = revision;
  for (const std::wstring& identifier : identifiers) {
    kob::IdentifierTableInfo table;
    table.name = identifier;
    table.tableName = L"t_" + identifier;
    table.revision = revision;
    category.identifiers.push_back(table);
  }
  if (!lease->CreateCategory(category) || !lease->SetCategoryContent(category))
    Failed("category", *lease);
  return category.id;
}

void History::SetGlobal(int branch) {
  ApplicationDatabaseRef lease(db_->GetDatabaseConnection());
  if (!lease->SetGlobalBranch(branch)) Failed("global branch", *lease);
}

// count(*) yields one row; the loop keeps the value of the last row, and 0 stands when no row
// comes back.
int History::Count(const std::wstring& table, const std::wstring& condition) {
  ApplicationDatabaseRef lease(db_->GetDatabaseConnection());
  lease->SetCommandText(L"select count(*) from " + lease->QualifiedTableName(table) + L" where " +
                        condition);
  lease->GetCommand()->execute();
  int count = 0;
  while (lease->GetCommand()->fetchNext()) count = lease->GetCommand()->field(1).asInt();
  return count;
}

// Neither the execution's result nor any rows are looked at.
void History::Exec(const std::wstring& statement) {
  ApplicationDatabaseRef lease(db_->GetDatabaseConnection());
  lease->SetCommandText(statement);
  lease->GetCommand()->execute();
}

std::wstring History::Table(const std::wstring& table) {
  ApplicationDatabaseRef lease(db_->GetDatabaseConnection());
  return lease->QualifiedTableName(table);
}

kob::BranchRev Point(int branch, int rev) {
  kob::BranchRev point;
  point.branch = branch;
  point.rev = rev;
  return point;
}

// The returned temporary lives through the loop. Only revisions whose branch point is on branch 1
// are kept, moved out rather than copied.
std::vector<kob::Revision> SystemRevisions(kob::IApplicationDB& db) {
  std::vector<kob::Revision> revisions;
  for (kob::Revision& revision : db.GetRevisions(1, 2, INT_MAX))
    if (revision.branchRev.branch == 1) revisions.push_back(std::move(revision));
  return revisions;
}

}  // namespace kobservicetest
