// The commit thread: writes one finalised commit as one new revision in one
// serializable transaction, reports the outcome to the committing client and
// notifies the subscribers of the category.
//
// The thread holds the commit and the category connection until it ends.
// It takes the owner's commit locks (the branch, then the element spaces it
// labels) before it leases a connection and holds them until its
// transaction has ended and, after a rollback, until the element spaces have
// dropped the labels the transaction took with it. The order of what the
// client sees: on success CommitResult, then every NewRevisionNotification;
// on failure the ERROR line, CommitResult, then the rollback. Nothing
// escapes the thread.
#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "applicationdatabaseref.h"
#include "applicationdbimpl.h"
#include "binding.h"
#include "categoryvcimpl.h"
#include "commitchangeset.h"
#include "common/logfailures.h"
#include "exceptiontext.h"
#include "transactionguard.h"
#include "zuvi/exception.h"

namespace {

// A failed step of the commit: the code CommitResult reports.
struct CommitFailure {
  int code;
  std::wstring message;
};

// The exception thrown here is caught in FinalizeCommitWorker and reported under the code of the
// step under way: 3004 while change sets are written, not the code given here.
[[noreturn]] void Abort(int code, const std::wstring& message) {
  throw ZUVI::UserException(code, message.c_str(), false);
}

}  // namespace

// EndCommit runs after the worker whatever happened in it, so the connection's commit slot is
// cleared on every path.
void CategoryVCImpl::RunCommit(const Commit& written) {
  Common::logFailures([&] { FinalizeCommitWorker(written); },
                      [&](const char*) {
                        LOG4CXX_ERROR(Logger(), L"Commit thread of changeset "
                                                    << written->id << L" ended: "
                                                    << CurrentExceptionText());
                      });
  EndCommit(written);
}

// The slot is cleared only while it still holds this commit, so a newer commit in the slot is left
// alone. This makes the second call after FinalizeCommitWorker harmless.
void CategoryVCImpl::EndCommit(const Commit& written) {
  std::lock_guard<std::mutex> lock(operations);
  if (commit == written) commit.reset();
}

void CategoryVCImpl::ReportCommitResult(const CommitChangeSetSpecification& written,
                                        const kob::CommitResult& result) {
  if (!written.callback) {
    LOG4CXX_INFO(Logger(), L"Commit changeset " << written.id
                                                << L" has no callback for its result (code "
                                                << result.errorCode << L")");
    return;
  }
  // A failed delivery is only logged, so the rollback and label discard that follow it still run.
  Common::logFailures([&] { written.callback->CommitResult(written.resultId.c_str(), result); },
                      [&](const char*) {
                        LOG4CXX_WARN(Logger(), L"Sending the result of commit changeset "
                                                   << written.id << L" to " << connectionId
                                                   << L" failed: " << CurrentExceptionText());
                      });
}

bool CategoryVCImpl::FinalizeCommitWorker(const Commit& written) {
  CommitChangeSetSpecification& pending = *written;
  // A std::set gives the element spaces in name order, the order Hold locks them in. A space
  // labelled by several change sets appears once.
  std::set<std::wstring> labelledNames;
  for (const kob::ChangeSet& changeSet : pending.changeSets)
    for (const kob::ElementValues& elements : changeSet.elements)
      labelledNames.insert(elements.elementSpace);

  std::optional<CommitFailure> failure;
  kob::Revision added;
  std::wstring branchName;
  {
    // The locks are released when this block ends, after the transaction has ended and, on
    // failure, after the labels have been discarded.
    const CommitLocks::Held held = owner->Commits().Hold(pending.commitBase.branch, labelledNames);
    std::vector<std::shared_ptr<SetIdentifier>> labelled;
    std::optional<ApplicationDatabaseRef> lease;
    // The guard is declared after held and lease, so it is destroyed first: the transaction ends
    // before the lease goes and before the locks are released.
    std::optional<TransactionGuard> guard;
    // Step decides the code reported for any exception that is not a CommitFailure. For example, a
    // failure to lease a connection reports 3001, and an Abort inside the change loops reports
    // 3004.
    int step = 3001;
    try {
      lease.emplace(owner->GetDatabaseConnection());
      guard.emplace(*lease);
      if (!guard->Begun()) throw CommitFailure{3001, (*lease)->getErrorMessage()};
      kob::BranchInfo branch;
      if (!(*lease)->GetBranchInfoById(pending.commitBase.branch, branch))
        throw CommitFailure{3001, (*lease)->getErrorMessage()};
      branchName = branch.name;
      // This head check runs under the branch lock. With base revision 7 and head 8, another
      // commit has already been written, and this one is refused with 3002.
      if (pending.commitBase.rev != branch.head)
        throw CommitFailure{3002, L"Data revision " + std::to_wstring(pending.commitBase.rev) +
                                      L" is not at the latest revision " +
                                      std::to_wstring(branch.head) + L".\n" +
                                      L"Please pull in the latest changes before committing."};
      step = 3003;
      if (!(*lease)->AddRevision(categoryId, pending.commitBase.branch, pending.commitBase.rev,
                                 pending.info.author, pending.info.comment, added))
        throw CommitFailure{3003, L"Cannot add new revision: " + (*lease)->getErrorMessage()};
      step = 3004;
      const int revision = added.branchRev.rev;
      // Change sets are written in order, with element labels before values. The real numbers of
      // the temporary numbers a change set introduces are recorded before its values are resolved.
      for (kob::ChangeSet& changeSet : pending.changeSets) {
        CommitNextElementChanges(*lease, revision, changeSet, pending, labelled);
        CommitNextIdentifierChanges(*lease, revision, changeSet, pending);
      }
      step = 3005;
      if (!guard->Commit()) throw CommitFailure{3005, (*lease)->getErrorMessage()};
    } catch (const CommitFailure& f) {
      failure = f;
    } catch (const ZUVI::Exception& e) {
      failure = CommitFailure{step, e.whatW()};
    } catch (...) {
      failure = CommitFailure{step, CurrentExceptionText()};
    }
    if (failure) {
      LOG4CXX_ERROR(Logger(), L"Error during commit: " << failure->message << L" (code "
                                                       << failure->code << L")");
      // The commit slot is freed before CommitResult goes out, and the transaction is rolled back
      // only after it.
      EndCommit(written);
      kob::CommitResult result;
      result.errorCode = failure->code;
      result.errorMessage = failure->message;
      ReportCommitResult(pending, result);
      // The labels are discarded only after the rollback, while the element-space locks are still
      // held, so no other commit numbers a label that the rolled-back transaction took with it.
      guard.reset();  // rolls back unless committed
      for (const std::shared_ptr<SetIdentifier>& space : labelled)
        space->DiscardUncommittedLabels();
      return false;
    }
  }
  LOG4CXX_INFO(Logger(), L"Committed changeset "
                             << pending.id << L" as revision=(" << added.branchRev.branch << L","
                             << added.branchRev.rev << L"), category=" << categoryName);
  // On success the transaction and the locks are already gone when the client hears the result,
  // and subscribers are notified only after it.
  EndCommit(written);
  kob::CommitResult result;
  result.errorCode = 0;
  result.revision = added;
  ReportCommitResult(pending, result);
  owner->NotifySubscribers(categoryName, branchName, added);
  return true;
}

void CategoryVCImpl::CommitNextElementChanges(
    ApplicationDatabaseRef& lease, int revision, kob::ChangeSet& changeSet,
    CommitChangeSetSpecification& written, std::vector<std::shared_ptr<SetIdentifier>>& labelled) {
  for (kob::ElementValues& elements : changeSet.elements) {
    LOG4CXX_TRACE(Logger(), L"Committing labels for element space "
                                << elements.elementSpace << L" for changeset " << written.id
                                << L" seqNo=" << changeSet.seqNo);
    const auto found = elementSpaces.find(elements.elementSpace);
    // The element space name is checked against the connection's own element spaces; an unknown
    // one is reported under step 3004.
    if (found == elementSpaces.end())
      Abort(3070, L"Aborting commit: cannot find element space " + elements.elementSpace +
                      L" in category " + categoryName);
    const std::shared_ptr<SetIdentifier>& space = found->second;
    // The space is recorded before its write, each space once, so a space whose write fails is
    // still discarded after the rollback.
    if (std::find(labelled.begin(), labelled.end(), space) == labelled.end())
      labelled.push_back(space);
    Binding bound(*space, lease.Get());
    int count = 0;
    // Both the label write and the revision data entry must succeed; the message is the lease's
    // last error text.
    if (!space->AddLabelsToNS(revision, elements.elementLabels, elements.elementNumbers,
                              written.temporaryNumbers, true, count) ||
        !space->AddToRevDataMap(revision, count, 1))
      Abort(3080, L"Aborting commit: " + lease->getErrorMessage());
  }
}

void CategoryVCImpl::CommitNextIdentifierChanges(ApplicationDatabaseRef& lease, int revision,
                                                 kob::ChangeSet& changeSet,
                                                 CommitChangeSetSpecification& written) {
  for (kob::IdentifierValues& values : changeSet.values) {
    const std::wstring& name = values.id.name;
    LOG4CXX_TRACE(Logger(),
                  L"Committing data for identifier " << name << L" for changeset " << written.id);
    const auto found = identifiers.find(name);
    if (found == identifiers.end())
      Abort(3090, L"Cannot find identifier " + name + L" in category " + categoryName);
    MultiDimensionalIdentifier& identifier = *found->second;
    // The identifier's own definition says which numbers are elements.
    std::vector<bool> integerDimensions;
    // One flag per index, in index order, tells ResolveTemporaryNumbers which tuple positions are
    // integers and which hold element numbers.
    for (const IndexDomain& index : identifier.indices)
      integerDimensions.push_back(index.isInteger != 0);
    written.ResolveTemporaryNumbers(values.tuples, integerDimensions);
    // With a named, non-integer element range, the values themselves are element numbers; {false}
    // marks the single value column as such.
    if (!identifier.elementRange.name.empty() && !identifier.elementRange.isInteger)
      written.ResolveTemporaryNumbers(values.intValues, {false});
    Binding bound(identifier, lease.Get());
    int count = 0;
    if (!identifier.AddData(revision, values.tuples, values.intValues, values.doubleValues,
                            values.stringValues, count) ||
        !identifier.AddToRevDataMap(revision, count, 0))
      Abort(3100, L"Aborting commit: " + lease->getErrorMessage());
  }
}
