// The authorization profiles of an application database: reading them,
// creating one, switching one on or off, and assigning one to a branch.
// Every change is recorded as a revision of the system branch
// (AddSystemRevision) in the change's own transaction, which runs again when
// it conflicted with a concurrent one (RetryConflicts). The database layer
// reads an empty name or the id 0 as "no filter"; asked for one profile,
// they name none.
#include <string>
#include <vector>

#include "appdb/applicationdbimpl.h"
#include "appdb/operationfailure.h"
#include "common/logtext.h"
#include "kobinterface/errorcodes.h"
#include "appdb/applicationdatabaseref.h"
#include "appdb/conflictretry.h"
#include "appdb/transactionguard.h"

using applicationdb::Flag;
using applicationdb::Logger;
using applicationdb::Refuse;
using applicationdb::RefuseWithDatabaseText;
using applicationdb::RequireBranch;
using applicationdb::RequireProfile;

namespace {

// The one profile found, or the empty record (id 0) when there is not
// exactly one.
kob::AuthorizationProfile Single(std::vector<kob::AuthorizationProfile>& found) {
  // Moves the element out of the caller's vector instead of copying it. Zero matches and several
  // matches both give the default record, and callers read that as "not found" by its id 0.
  return found.size() == 1 ? std::move(found.front()) : kob::AuthorizationProfile();
}

}  // namespace

// Passes an empty name and id 0 so the database layer applies no name or id filter, and only
// activeOnly narrows the list.
std::vector<kob::AuthorizationProfile> ApplicationDBImpl::EnumerateAuthorizationProfiles(
    const bool& activeOnly) {
  LOG4CXX_INFO(Logger(), L"Enumerating authorization profiles in database " << databaseName);
  // The lease gives this call a connection from GetDatabaseConnection, and that connection's error
  // text is what RefuseWithDatabaseText reports on a failed read.
  ApplicationDatabaseRef lease(GetDatabaseConnection());
  std::vector<kob::AuthorizationProfile> profiles;
  if (!lease->GetAuthorizationProfiles(L"", 0, activeOnly, profiles))
    RefuseWithDatabaseText(kob::error::kProfilesUnreadable, *lease,
                           L"Cannot read the authorization profiles");
  return profiles;
}

kob::AuthorizationProfile ApplicationDBImpl::GetAuthorizationProfileByName(const wchar_t* name) {
  LOG4CXX_INFO(Logger(), L"Retrieving authorization profile " << Common::logText(name)
                                                              << L" in database " << databaseName);
  // An empty name has to stop here. Passed on, the database layer would read it as "no filter":
  // with exactly one profile in the database, an empty name would return that profile instead of
  // the empty record.
  if (*name == L'\0') return kob::AuthorizationProfile();
  ApplicationDatabaseRef lease(GetDatabaseConnection());
  std::vector<kob::AuthorizationProfile> found;
  // activeOnly is false, so a deactivated profile is still found by its name.
  if (!lease->GetAuthorizationProfiles(name, 0, false, found))
    RefuseWithDatabaseText(kob::error::kProfileByNameUnreadable, *lease,
                           L"Cannot read authorization profile " + std::wstring(name));
  return Single(found);
}

kob::AuthorizationProfile ApplicationDBImpl::GetAuthorizationProfileById(
    const std::int32_t& authId) {
  LOG4CXX_INFO(Logger(), L"Retrieving authorization profile id" << authId << L" in database "
                                                                << databaseName);
  // Same guard as for the name, because id 0 means "no filter". With a database holding a single
  // profile, id 0 would otherwise return it. The empty record is returned without taking a
  // connection.
  if (authId == 0) return kob::AuthorizationProfile();
  ApplicationDatabaseRef lease(GetDatabaseConnection());
  std::vector<kob::AuthorizationProfile> found;
  if (!lease->GetAuthorizationProfiles(L"", authId, false, found))
    RefuseWithDatabaseText(kob::error::kProfileByIdUnreadable, *lease,
                           L"Cannot read authorization profile " + std::to_wstring(authId));
  return Single(found);
}

std::int32_t ApplicationDBImpl::CreateAuthorizationProfile(
    const kob::AuthorizationProfile& profile) {
  LOG4CXX_INFO(Logger(), L"Adding authorization profile " << Common::logText(profile.name)
                                                          << L" in database " << databaseName);
  // Both checks run before a connection is taken. A profile named "x" with an empty authorization
  // list is refused with kCreateProfileRefused, just like one with no name.
  if (profile.name.empty() || profile.authorizations.empty())
    Refuse(kob::error::kCreateProfileRefused,
           L"Authorization profile has no name or contains no authorizations");
  ApplicationDatabaseRef lease(GetDatabaseConnection());
  // The auth right is tested once, on the system branch, outside the retried transaction, as a bit
  // of the rights mask.
  if (!(SystemRights(*lease) & kAuthRight))
    Refuse(kob::error::kCreateProfileRefused, L"User has no auth permission on system branch");

  // RetryConflicts runs the lambda again when its transaction conflicted with a concurrent one.
  // Each run builds its own guard, system revision and copy of the profile, and the lambda's
  // result, the new id, is what this method returns.
  return RetryConflicts(lease, L"Adding authorization profile " + Common::logText(profile.name), [&] {
    TransactionGuard guard(lease);
    // The system revision is written before the profile in the same transaction, so the record of
    // the change commits only together with the change.
    AddSystemRevision(lease, L"Creating authorization profile " + profile.name);
    // A fresh copy on every attempt. AddAuthorizationProfile fills in `added`, whose id is
    // returned, while the caller's const profile keeps its original fields for a rerun.
    kob::AuthorizationProfile added = profile;
    // Commit is tried only when the insert succeeded. A failed commit is reported with the same
    // code and database text as a failed insert.
    if (!lease->AddAuthorizationProfile(added) || !guard.Commit())
      RefuseWithDatabaseText(kob::error::kCreateProfileFailed, *lease,
                             L"Cannot create authorization profile " + profile.name);
    return added.id;
  });
}

bool ApplicationDBImpl::SetAuthorizationProfileStatus(const std::int32_t& authId,
                                                      const bool& active) {
  LOG4CXX_INFO(Logger(), L"Setting active status authorization profile id"
                             << authId << L" in database " << databaseName << L" to "
                             << Flag(active));
  ApplicationDatabaseRef lease(GetDatabaseConnection());
  if (!(SystemRights(*lease) & kAuthRight))
    Refuse(kob::error::kProfileStatusNotPermitted, L"User has no auth permission on system branch");

  return RetryConflicts(
      lease, L"Setting the status of authorization profile " + std::to_wstring(authId), [&] {
        TransactionGuard guard(lease);
        // Checked inside the transaction and before AddSystemRevision. A profile missing at that
        // point is refused with kProfileStatusFailed before any revision is written.
        RequireProfile(*lease, authId, kob::error::kProfileStatusFailed);
        AddSystemRevision(lease, L"Changing authorization profile status on profile " +
                                     std::to_wstring(authId) + L" to " + Flag(active));
        if (!lease->SetAuthorizationProfileStatus(authId, active) || !guard.Commit())
          RefuseWithDatabaseText(
              kob::error::kProfileStatusFailed, *lease,
              L"Cannot set the status of authorization profile " + std::to_wstring(authId));
        return true;
      });
}

bool ApplicationDBImpl::SetBranchAuthorization(const std::int32_t& branch,
                                               const std::int32_t& authId) {
  LOG4CXX_INFO(Logger(), L"Setting branch authorization for branchid "
                             << branch << L" to profileid " << authId << L" in database "
                             << databaseName);
  ApplicationDatabaseRef lease(GetDatabaseConnection());
  // Unlike the profile calls above, the auth right is read on the target branch (BranchRights),
  // but the change is still recorded as a revision of the system branch.
  if (!(BranchRights(*lease, branch) & kAuthRight))
    Refuse(kob::error::kBranchProfileNotPermitted,
           L"User has no auth permission on system branch " + std::to_wstring(branch));

  return RetryConflicts(
      lease, L"Setting the authorization profile of branch " + std::to_wstring(branch), [&] {
        TransactionGuard guard(lease);
        // The branch is checked before the profile, so when both are missing the refusal is about
        // the branch. Both checks run before the revision is added and share kBranchProfileFailed.
        RequireBranch(*lease, branch, kob::error::kBranchProfileFailed);
        RequireProfile(*lease, authId, kob::error::kBranchProfileFailed);
        AddSystemRevision(lease, L"Changing authorization profile on branch " +
                                     std::to_wstring(branch) + L" to " + std::to_wstring(authId));
        if (!lease->SetBranchAuthorization(branch, authId) || !guard.Commit())
          RefuseWithDatabaseText(
              kob::error::kBranchProfileFailed, *lease,
              L"Cannot set the authorization profile of branch " + std::to_wstring(branch));
        return true;
      });
}
