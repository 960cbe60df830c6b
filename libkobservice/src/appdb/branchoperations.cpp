// The branch operations of an application database: reading branches,
// revisions and the global branch; creating, deleting, folding and switching
// branches. Status and global-branch changes are recorded as revisions of
// the system branch (AddSystemRevision).
//
// A deletion or a range replacement removes branches: the caller needs the
// delete right on each, and the global branch must survive. The branches
// removed, their rights and the global branch are read in the transaction
// that removes them, so that branches made meanwhile are removed with them
// and checked; within the process, removals wait for the creations under
// way and hold new ones back (BranchGate), and on the databases that need it
// a removal's transaction claims the rev table first
// (ClaimRevisionTable), so that it waits for the writers of every process
// rather than losing to one or another of them at every attempt. Every
// change runs its transaction
// again when it conflicted with a concurrent one (RetryConflicts): a
// permission read that failed for a conflict, whose failure looks like
// missing rights, is run again too.
#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "appdb/applicationdbimpl.h"
#include "appdb/operationfailure.h"
#include "common/logtext.h"
#include "kobinterface/errorcodes.h"
#include "appdb/applicationdatabaseref.h"
#include "appdb/conflictretry.h"
#include "appdb/transactionguard.h"
#include "support/answerbound.h"

using applicationdb::ClientErrorText;
using applicationdb::Flag;
using applicationdb::Logger;
using applicationdb::Refuse;
using applicationdb::RefuseQuietly;
using applicationdb::RefuseWithDatabaseText;
using applicationdb::RequireBranch;
using applicationdb::RequireProfile;

using rights::kMasterBranch;
using rights::kSystemBranch;

// --- Reads --------------------------------------------------------------------

std::vector<kob::BranchInfo> ApplicationDBImpl::EnumerateBranches(const bool& activeOnly) {
  LOG4CXX_INFO(Logger(), L"Enumerating branches in database " << databaseName);
  ApplicationDatabaseRef lease(GetDatabaseConnection());
  std::vector<kob::BranchInfo> branches;
  // activeOnly goes straight to the database layer. There is no name or id filter to guard here,
  // unlike the profile and category reads.
  if (!lease->GetBranches(activeOnly, branches))
    RefuseWithDatabaseText(kob::error::kBranchesUnreadable, *lease, L"Cannot read the branches");
  return branches;
}

kob::BranchInfo ApplicationDBImpl::GetBranchByName(const wchar_t* name) {
  LOG4CXX_INFO(Logger(), L"Getting branch info for branch=" << Common::logText(name));
  ApplicationDatabaseRef lease(GetDatabaseConnection());
  kob::BranchInfo branch;
  // The name is passed as given, and only a false return refuses. DeleteBranch and
  // ReplaceBranchRangeWithSnapshot call this and then judge the branch by its id.
  if (!lease->GetBranchInfoByName(name, branch))
    RefuseWithDatabaseText(kob::error::kBranchByNameUnreadable, *lease,
                           L"Cannot read branch " + std::wstring(name));
  return branch;
}

kob::BranchInfo ApplicationDBImpl::GetBranchById(const std::int32_t& id) {
  LOG4CXX_INFO(Logger(), L"Getting branch info for branchid=" << id);
  ApplicationDatabaseRef lease(GetDatabaseConnection());
  kob::BranchInfo branch;
  if (!lease->GetBranchInfoById(id, branch))
    RefuseWithDatabaseText(kob::error::kBranchByIdUnreadable, *lease,
                           L"Cannot read branch " + std::to_wstring(id));
  return branch;
}

kob::BranchInfo ApplicationDBImpl::GetGlobalBranch() {
  // No rights are tested for reading the global branch.
  LOG4CXX_INFO(Logger(), "Getting global current branch");
  ApplicationDatabaseRef lease(GetDatabaseConnection());
  kob::BranchInfo branch;
  if (!lease->GetGlobalBranch(branch))
    RefuseWithDatabaseText(kob::error::kGlobalBranchUnreadable, *lease,
                           L"Cannot read the global current branch");
  return branch;
}

std::vector<kob::Revision> ApplicationDBImpl::GetRevisions(const std::int32_t& branch,
                                                           const std::int32_t& lowRev,
                                                           const std::int32_t& highRev) {
  LOG4CXX_INFO(Logger(), "Retrieving revisions for branchrange=(" << branch << "," << lowRev << "-"
                                                                  << highRev << ")");
  ApplicationDatabaseRef lease(GetDatabaseConnection());
  std::vector<kob::Revision> revisions;
  // The whole range is read before its size is measured, so an oversized range is refused only
  // after a complete read.
  if (!lease->GetBranchRevisions(branch, lowRev, highRev, revisions))
    RefuseWithDatabaseText(kob::error::kRevisionsUnreadable, *lease,
                           L"Cannot read the revisions of branch " + std::to_wstring(branch));
  // One message: refused when it would pass the bound of this connection's
  // answers, naming the range whose revisions fit (they come in order).
  const AnswerBound bound = AnswerBound::OfCurrentCall();
  // The bound and the wire sizes come from the current call's connection, so the same range can
  // fit on one connection and be refused on another.
  const kob::WireBytes& wire = bound.Wire();
  // Starts from the encoded size of an empty sequence and adds each revision in order. For
  // example, with a bound of 100, an empty sequence of 4 and three revisions of 40, the totals are
  // 44, 84 and 124: fitting ends at 2 and the call is refused.
  std::size_t bytes = wire.EmptySequence();
  std::size_t fitting = 0;
  for (const kob::Revision& revision : revisions) {
    bytes += wire.Element(revision);
    // Sizes only add, so once the total passes the bound it stays above it. fitting therefore
    // counts a leading run of revisions, never scattered ones.
    if (bytes <= bound.Bytes()) ++fitting;
  }
  // Only the full total decides. A range that fits is returned whole, never cut down to the
  // fitting part.
  if (bytes > bound.Bytes()) {
    std::wstring fit = L"none of them fits";
    if (fitting > 0)
      fit = L"the first " + std::to_wstring(fitting) + L" fit, up to revision " +
            std::to_wstring(revisions[fitting - 1].branchRev.rev);
    Refuse(kob::error::kRevisionsTooLarge,
           L"The " + std::to_wstring(revisions.size()) + L" revisions of branch " +
               std::to_wstring(branch) + L" from " + std::to_wstring(lowRev) + L" to " +
               std::to_wstring(highRev) + L" take " + std::to_wstring(bytes) +
               L" bytes, more than an answer may take on this connection, " + bound.Described() +
               L": ask for a narrower revision range (" + fit + L")");
  }
  return revisions;
}

// --- Creation -------------------------------------------------------------------

kob::BranchInfo ApplicationDBImpl::CreateBranch(const wchar_t* name,
                                                const kob::BranchRev& branchPoint,
                                                const kob::CommitInfo& info,
                                                const std::int32_t& authId) {
  LOG4CXX_INFO(Logger(), L"Creating branch " << Common::logText(name) << L" from branchrev=("
                                             << branchPoint.branch << L"," << branchPoint.rev
                                             << L"), author=" << Common::logText(info.author)
                                             << L", comment=" << Common::logText(info.comment)
                                             << L", authid=" << authId);
  ApplicationDatabaseRef lease(GetDatabaseConnection());
  kob::BranchInfo parent;
  // The parent is found from the revision alone, and the branch in branchPoint is only compared
  // with it. A revision lying on another branch is therefore refused with kBranchPointNotOnBranch
  // instead of creating from the wrong parent.
  if (!lease->GetRevisionBranch(branchPoint.rev, parent))
    Refuse(kob::error::kBranchPointUnreadable,
           L"Cannot create branch " + std::wstring(name) + L": " +
               ClientErrorText(*lease, L"Cannot read the branch of revision " +
                                           std::to_wstring(branchPoint.rev)));
  if (parent.id != branchPoint.branch)
    Refuse(kob::error::kBranchPointNotOnBranch,
           L"Revision of branchPoint argument is not part of its specified branch");

  // Rights are read once on the parent. Create-branch and read must both be set, compared as a
  // mask so that either missing bit refuses. Choosing a profile needs the auth right only when it
  // differs from the parent's and is not 0. For a parent with profile 5, asking for 5 passes
  // without kAuthRight, while asking for 7 needs it.
  const int rights = BranchRights(*lease, parent.id);
  if ((rights & (kCreateBranchRight | kReadRight)) != (kCreateBranchRight | kReadRight))
    Refuse(kob::error::kCreateBranchNotPermitted,
           L"User has no read-create permission on branch " + parent.name);
  // Another profile than the one the new branch would inherit is an
  // authorization change.
  if (authId != 0 && authId != parent.authId && !(rights & kAuthRight))
    Refuse(kob::error::kCreateBranchNotPermitted,
           L"User has no auth permission to assign authorization profile " +
               std::to_wstring(authId) + L" on branch " + parent.name);

  // Taken after the lease and the rights checks and before the transaction, and held until the
  // return, across every attempt. Other creations pass alongside, but a removal in this process
  // cannot start until this creation ends.
  const BranchGate::Pass pass = branchGate.Together();
  return RetryConflicts(lease, L"Creating branch " + Common::logText(name), [&] {
    TransactionGuard guard(lease);
    // The profile's existence is checked inside the transaction only when one is named. `made`
    // carries the requested authId, 0 included, into the database call, which fills it in.
    if (authId != 0) RequireProfile(*lease, authId, kob::error::kCreateBranchFailed);
    kob::BranchInfo made;
    made.authId = authId;
    if (!lease->CreateBranch(branchPoint.rev, name, info.author, info.comment, made) ||
        !guard.Commit())
      RefuseWithDatabaseText(kob::error::kCreateBranchFailed, *lease,
                             L"Cannot create branch " + std::wstring(name));
    // A fresh `made` on each attempt. The last successful one is the value RetryConflicts returns.
    return made;
  });
}

// --- Removal ----------------------------------------------------------------------

std::vector<int> ApplicationDBImpl::RemovedBranches(ApplicationDatabase& db, int branch,
                                                    int revision, int snapshot) {
  std::vector<int> removed;
  // revision 0 selects every branch derived from `branch`, which is the deletion case. Any other
  // revision selects what GetBranchesMadeInRange reports for that revision, the range-replacement
  // case.
  const bool read = revision == 0 ? db.GetDerivedBranches(branch, removed)
                                  : db.GetBranchesMadeInRange(branch, revision, removed);
  if (!read)
    RefuseWithDatabaseText(kob::error::kRemoveBranchFailed, db,
                           L"Cannot read the branches made from branch " + std::to_wstring(branch));
  if (revision != 0) {
    // The snapshot branch is removed by a replacement too, so it joins the list and goes through
    // the same rights and global-branch checks. For example, {7, 12} with snapshot 9 becomes {7,
    // 9, 12}. Only this mode is sorted, and derived branches keep the database's order.
    removed.push_back(snapshot);
    std::sort(removed.begin(), removed.end());
  }
  return removed;
}

void ApplicationDBImpl::CheckRemovalRights(ApplicationDatabase& db,
                                           const std::vector<int>& removed) {
  // Run inside the caller's transaction, so branches made since the caller's first check are
  // covered too. The first branch in list order that lacks the delete right is the one named in
  // the refusal.
  for (const int id : removed) {
    if (BranchRights(db, id) & kDeleteBranchRight) continue;
    kob::BranchInfo branch;
    db.GetBranchInfoById(id, branch);
    db.getErrorMessage();
    Refuse(kob::error::kRemoveBranchNotPermitted,
           L"User has no delete permission on branch " + branch.name);
  }
}

void ApplicationDBImpl::KeepGlobalBranch(ApplicationDatabase& db, const std::vector<int>& removed,
                                         const std::wstring& change) {
  kob::BranchInfo global;
  // Read in the same transaction as the removal, so the global branch is judged as that
  // transaction sees it. A read failure refuses with the caller's own wording.
  if (!db.GetGlobalBranch(global))
    RefuseWithDatabaseText(kob::error::kRemoveBranchFailed, db, change);
  // Refused with kProtectedBranch, for example "Cannot delete branch x because it would remove the
  // global branch y".
  if (std::find(removed.begin(), removed.end(), global.id) != removed.end())
    RefuseQuietly(kob::error::kProtectedBranch,
                  change + L" because it would remove the global branch " + global.name);
}

bool ApplicationDBImpl::DeleteBranch(const wchar_t* nameText) {
  const std::wstring name(nameText);
  LOG4CXX_INFO(Logger(),
               L"Deleting branch " << Common::logText(name) << L" and all of its derived branches");
  // Resolved through GetBranchByName, which takes its own connection and refuses when the branch
  // cannot be read.
  const kob::BranchInfo branch = GetBranchByName(nameText);
  // Every id up to kMasterBranch is refused, and the message names system and master as those
  // branches.
  if (branch.id <= kMasterBranch)
    RefuseQuietly(kob::error::kProtectedBranch,
                  "Cannot delete protected branches 'system' and 'master'");

  ApplicationDatabaseRef lease(GetDatabaseConnection());
  // A first check on the branch itself, done before waiting at the gate, so a caller without the
  // right is refused without holding back creations.
  if (!(BranchRights(*lease, branch.id) & kDeleteBranchRight))
    Refuse(kob::error::kRemoveBranchNotPermitted,
           L"User has no delete permission on branch " + name);
  // Waits for the creations under way in this process and keeps new ones out until this call
  // returns, across every retry.
  const BranchGate::Pass pass = branchGate.Alone();
  return RetryConflicts(lease, L"Deleting branch " + Common::logText(name), [&] {
    TransactionGuard guard(lease);
    // Claiming the rev table first makes this transaction wait for the writers of every process
    // instead of losing a conflict to one of them on each attempt. A failed begin or claim refuses
    // before anything is read.
    if (!guard.Begun() || !lease->ClaimRevisionTable())
      RefuseWithDatabaseText(kob::error::kRemoveBranchFailed, *lease,
                             L"Cannot delete branch " + name);
    // Read inside the transaction, so branches derived since the first check are checked and
    // removed with the rest. If the branch itself is no longer among them, the call is refused
    // instead of deleting nothing.
    const std::vector<int> removed = RemovedBranches(*lease, branch.id, 0, 0);
    // Deleted by another call since it was read: nothing would be done.
    if (std::find(removed.begin(), removed.end(), branch.id) == removed.end())
      Refuse(kob::error::kRemoveBranchFailed, L"Branch " + name + L" no longer exists");
    // Rights come first, then the global branch, then the deletion. Any refusal leaves the
    // transaction before Commit is reached.
    CheckRemovalRights(*lease, removed);
    KeepGlobalBranch(*lease, removed, L"Cannot delete branch " + name);
    if (!lease->DeleteBranch(branch.id) || !guard.Commit())
      RefuseWithDatabaseText(kob::error::kRemoveBranchFailed, *lease,
                             L"Cannot delete branch " + name);
    return true;
  });
}

bool ApplicationDBImpl::ReplaceBranchRangeWithSnapshot(const wchar_t* nameText,
                                                       const std::int32_t& revision,
                                                       const wchar_t* snapshotText) {
  const std::wstring name(nameText);
  LOG4CXX_INFO(Logger(), L"Replacing branch range until revision "
                             << revision << L" of branch " << Common::logText(name)
                             << L" with snapshat branch " << Common::logText(snapshotText));
  const kob::BranchInfo branch = GetBranchByName(nameText);
  // Only the system branch is protected here, so master's range may be replaced.
  if (branch.id == kSystemBranch)
    RefuseQuietly(kob::error::kProtectedBranch, "Cannot replace branch range of branch 'system'");
  const kob::BranchInfo snapshot = GetBranchByName(snapshotText);
  // The snapshot must branch off revision 2 of master, checked by both fields of its parentRev.
  if (snapshot.parentRev.branch != kMasterBranch || snapshot.parentRev.rev != 2)
    RefuseQuietly(kob::error::kInvalidSnapshotRange,
                  "Snapshot branch must branch off revision 2 of master branch");
  // The snapshot branch is removed at the end; the system branch, too, starts
  // at revision 2 of master.
  if (snapshot.id <= kMasterBranch)
    RefuseQuietly(kob::error::kProtectedBranch,
                  "Cannot delete protected branches 'system' and 'master'");
  // Replacing a branch with itself is refused because the snapshot branch is removed at the end.
  if (snapshot.id == branch.id)
    RefuseQuietly(kob::error::kInvalidSnapshotRange,
                  L"Snapshot branch must differ from branch " + name);

  ApplicationDatabaseRef lease(GetDatabaseConnection());
  // The revision folded into must lie on the branch after its head row.
  kob::BranchInfo holder;
  // GetRevisionBranch gives the branch that holds `revision`. A failed read and a revision on
  // another branch get the same quiet kInvalidSnapshotRange refusal.
  if (revision == branch.id || !lease->GetRevisionBranch(revision, holder) ||
      holder.id != branch.id) {
    lease->getErrorMessage();
    RefuseQuietly(kob::error::kInvalidSnapshotRange, L"Revision " + std::to_wstring(revision) +
                                                         L" is not a revision of branch " + name);
  }
  // Delete, read and write are all needed on the branch. For example, delete and read without
  // write refuse.
  constexpr int kNeeded = kDeleteBranchRight | kReadRight | kWriteRight;
  if ((BranchRights(*lease, branch.id) & kNeeded) != kNeeded)
    Refuse(kob::error::kRemoveBranchNotPermitted,
           L"User has not sufficient permission on branch " + name + L" to replace branch range");
  // Same order as DeleteBranch: gate after the lease, then a transaction that claims the rev table
  // before reading anything.
  const BranchGate::Pass pass = branchGate.Alone();
  return RetryConflicts(lease, L"Replacing the branch range of branch " + Common::logText(name), [&] {
    TransactionGuard guard(lease);
    if (!guard.Begun() || !lease->ClaimRevisionTable())
      RefuseWithDatabaseText(kob::error::kRemoveBranchFailed, *lease,
                             L"Cannot replace branch range of branch " + name);
    // Includes the snapshot branch, so the caller also needs the delete right on the snapshot. If
    // the global branch is the snapshot, the replacement is refused as well.
    const std::vector<int> removed = RemovedBranches(*lease, branch.id, revision, snapshot.id);
    CheckRemovalRights(*lease, removed);
    KeepGlobalBranch(*lease, removed, L"Cannot replace branch range of branch " + name);
    if (!lease->ReplaceBranchRangeWithSnapshot(branch.id, revision, snapshot.id) || !guard.Commit())
      RefuseWithDatabaseText(kob::error::kRemoveBranchFailed, *lease,
                             L"Cannot replace branch range of branch " + name);
    return true;
  });
}

// --- Status and the global branch --------------------------------------------------

bool ApplicationDBImpl::SetBranchStatus(const std::int32_t& branch, const bool& active) {
  LOG4CXX_INFO(Logger(), L"Set branch status of branch " << branch << L" in database "
                                                         << databaseName << L" to "
                                                         << Flag(active));
  ApplicationDatabaseRef lease(GetDatabaseConnection());
  // The write right is read on the target branch, while the revision goes to the system branch
  // without a test of rights there.
  if (!(BranchRights(*lease, branch) & kWriteRight))
    Refuse(kob::error::kBranchStatusNotPermitted,
           L"User has no write permission on branch " + std::to_wstring(branch));

  return RetryConflicts(lease, L"Setting the status of branch " + std::to_wstring(branch), [&] {
    TransactionGuard guard(lease);
    // The branch must still exist inside the transaction, checked before the revision so a missing
    // branch leaves no record.
    RequireBranch(*lease, branch, kob::error::kBranchStatusFailed);
    AddSystemRevision(lease, L"Changing branch status on branch " + std::to_wstring(branch) +
                                 L" to " + Flag(active));
    if (!lease->SetBranchStatus(branch, active) || !guard.Commit())
      RefuseWithDatabaseText(kob::error::kBranchStatusFailed, *lease,
                             L"Cannot set the status of branch " + std::to_wstring(branch));
    return true;
  });
}

bool ApplicationDBImpl::SetGlobalBranch(const std::int32_t& branch) {
  LOG4CXX_INFO(Logger(), L"Setting global current branch to branchid=" << branch);
  ApplicationDatabaseRef lease(GetDatabaseConnection());
  // This change is governed by the write right on the system branch, not by any right on the
  // branch being made global.
  if (!(SystemRights(*lease) & kWriteRight))
    Refuse(kob::error::kGlobalBranchNotPermitted, L"User has no write permission on system branch");

  return RetryConflicts(lease, L"Setting the global branch", [&] {
    TransactionGuard guard(lease);
    // The revision and the change share one transaction, with the revision written first, as in
    // the other status changes.
    AddSystemRevision(lease, L"Setting global branch to branch " + std::to_wstring(branch));
    if (!lease->SetGlobalBranch(branch) || !guard.Commit())
      RefuseWithDatabaseText(kob::error::kGlobalBranchFailed, *lease,
                             L"Cannot set the global current branch");
    return true;
  });
}
