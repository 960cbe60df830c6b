// The commit thread: writes one finalised commit as one new revision in one
// serializable transaction, reports the outcome to the committing client and
// notifies the subscribers of the category.
//
// The thread holds the commit and the category connection until it ends.
// What it takes, in this order: the database's commit locks (the branch, then
// the element spaces it labels), a leased connection, the element spaces it
// labels (bound, in name order), and then its transaction. It holds them
// until its transaction has ended and, after a rollback, until the element
// spaces have dropped the labels the transaction took with it. A
// transaction that conflicted with a concurrent one (a deadlock, a lock
// wait that ran out, a key another transaction took, a re-declaration of
// its category under way) is rolled back and
// written again, within a budget of time longer than a call's
// (ConflictRetry), never alone.
//
// The transaction is guarded by row locks (ApplicationDatabaseTemplate::
// Isolation::kRowLocks): on the servers at read committed, and without the
// turn of the writers that run again after a conflict. A commit may write
// for minutes; at serializable isolation its reads would lock ranges other
// writers insert into (MySQL) or, once they are many, whole tables against
// every writer's (PostgreSQL's predicate locks), and holding the turn it
// would hold back every writer that goes alone until it ends. What it
// decides on stays guarded where it reads without locks, by the rows it
// writes and the locks it takes before it reads:
// - the writers that claim rev (a category creation, a branch deletion, a
//   range replace: ApplicationDatabaseTemplate::ClaimRevisionTable): on
//   PostgreSQL the commit takes rev's lock as its writers hold it before it
//   reads anything (JoinRevisionWriters), so one under way is waited for
//   and seen, and one that comes later waits for the commit; commits and
//   other writers of rev do not wait for each other on it;
// - the head: its revision row takes the pair (branch, parent), which a
//   unique key allows once; a commit on the same head waits for that key and
//   then meets it (AddRevision counts that as a conflict, and the attempt
//   run again finds the new head: 3002);
// - the branch: read under a share lock where a deletion under way could
//   pass unseen (MySQL: GetBranchInfoToWrite), after the claim elsewhere; a
//   branch deleted first is gone (3001, a race the client lost). Its
//   revision row refers to the branch's head row and its parent, whose
//   later removal waits for the commit and then meets the revision (a
//   deletion at serializable isolation runs again and removes it with the
//   branch);
// - the labels: a label's unique key lets one transaction number it; one
//   that meets another's number runs again and finds it;
// - its change counts and values: rows of its own new revision alone;
// - the category's definitions: read once its revision row is written. A
//   re-declaration that writes its system revision after the commit's comes
//   after the commit (it reads nothing the commit writes but a label, which
//   its key guards; a table it would drop waits for the commit's lock on
//   the table); one before it has committed its definitions by then, so a
//   definition it replaced refuses the commit (3035). On PostgreSQL the
//   claim of rev orders them; on MySQL, where a re-declaration is several
//   transactions, the commit asks whether one holds its category's
//   declaration lock (CategoryDeclarationSettled) and runs again while one
//   does.
// - the creation of the database its element spaces' label numbers and its
//   definitions were read of: its stamp, the transaction's first read
//   (ApplicationDatabaseTemplate::CreationStands), before any lock; a
//   deletion of the database waits for every transaction that has read it
//   and keeps later ones from passing it, so that one that finds its
//   creation standing writes into that creation, and one that comes later
//   finds it gone and is refused (3001, a race the client lost), the
//   process letting go of what it kept of the database (see
//   databaseparts.h). A commit that fails otherwise (its stamp unreadable
//   because the tables went) asks once more after its rollback.
// So a commit is serializable with every other writer, and it waits only
// for what another writer of those rows holds.
//
// The order of what the client sees: on success CommitResult, then every
// NewRevisionNotification; on failure the log line (INFO for a race the
// client lost: a base no longer the head, a branch deleted meanwhile; ERROR
// otherwise), the rollback, then CommitResult.
// Nothing escapes the thread.
#include <algorithm>
#include <chrono>
#include <list>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "appdb/applicationdbimpl.h"
#include "appdb/operationfailure.h"
#include "category/categoryvcimpl.h"
#include "category/commitchangeset.h"
#include "common/logfailures.h"
#include "common/logtext.h"
#include "kobinterface/errorcodes.h"
#include "appdb/applicationdatabaseref.h"
#include "support/binding.h"
#include "appdb/conflictretry.h"
#include "support/exceptiontext.h"
#include "appdb/transactionguard.h"
#include "zuvi/exception.h"

using applicationdb::ClientErrorText;
using applicationdb::DatabaseFailureMessage;

namespace {

// A failed step of the commit: the code CommitResult reports, and whether
// it is a race the client lost (its base no longer the head, its branch
// deleted meanwhile): an answer it expects, not an error of the service.
struct CommitFailure {
  kob::error::Code code;
  std::wstring message;
  bool lostRace = false;
  // The database is no longer the creation the commit was prepared in.
  bool creationGone = false;
};

[[noreturn]] void Abort(kob::error::Code code, const std::wstring& message) {
  throw ZUVI::UserException(code, message.c_str(), false);
}

}  // namespace

void CategoryVCImpl::RunCommit(const Commit& written) {
  Common::logFailures([&] { FinalizeCommitWorker(written); },
                      [&](const char*) {
                        LOG4CXX_ERROR(Logger(), L"Commit thread of changeset "
                                                    << Common::logText(written->id) << L" ended: "
                                                    << Common::logText(CurrentExceptionText(),
                                                                       Common::kLogMessageLimit));
                      });
  EndCommit(written);
}

void CategoryVCImpl::EndCommit(const Commit& written) {
  std::lock_guard<std::mutex> lock(operations);
  if (commit == written) commit.reset();
}

void CategoryVCImpl::ReportCommitResult(const CommitChangeSetSpecification& written,
                                        const kob::CommitResult& result) {
  if (!written.callback) {
    LOG4CXX_INFO(Logger(), L"Commit changeset " << Common::logText(written.id)
                                                << L" has no callback for its result (code "
                                                << result.errorCode << L")");
    return;
  }
  Common::logFailures(
      [&] { written.callback->CommitResult(written.resultId.c_str(), result); },
      [&](const char*) {
        LOG4CXX_WARN(Logger(),
                     L"Sending the result of commit changeset "
                         << Common::logText(written.id) << L" to " << connectionId << L" failed: "
                         << Common::logText(CurrentExceptionText(), Common::kLogMessageLimit));
      });
}

bool CategoryVCImpl::FinalizeCommitWorker(const Commit& written) {
  CommitChangeSetSpecification& pending = *written;
  // Only element spaces of this category get labels (any other name is
  // refused, 3070), so only they are locked.
  std::set<std::wstring> labelledNames;
  for (const kob::ChangeSet& changeSet : pending.changeSets)
    for (const kob::ElementValues& elements : changeSet.elements)
      if (elementSpaces.count(elements.elementSpace)) labelledNames.insert(elements.elementSpace);

  std::optional<CommitFailure> failure;
  kob::Revision added;
  std::wstring branchName;
  // A failure that is not one of the commit's own refusals: its text is for
  // the log, the client gets the step's code.
  const auto UnexpectedFailure = [&](kob::error::Code step) {
    LOG4CXX_ERROR(Logger(), L"Commit changeset " << Common::logText(pending.id) << L" failed: "
                                                 << Common::logText(CurrentExceptionText(),
                                                                    Common::kLogMessageLimit));
    return CommitFailure{step, L"Aborting commit: unexpected failure"};
  };
  const CommitFailure gone{kob::error::kCommitNotBegun,
                           L"Application database " + database->name +
                               L" was deleted, or deleted and made again, after this category "
                               L"connection was opened; open it again",
                           true, true};
  {
    // The commit's budget counts from here: its wait for the commits before
    // it (of its branch, or labelling its element spaces) is part of it.
    const auto began = std::chrono::steady_clock::now();
    const CommitLocks::Held held = database->commits.Hold(pending.commitBase.branch, labelledNames,
                                                          began + ConflictBackoff::kCommitBudget);
    if (!held.Taken())
      failure = CommitFailure{
          kob::error::kCommitNotBegun,
          L"Cannot begin the commit: the commits before it on branch " +
              std::to_wstring(pending.commitBase.branch) +
              L", or labelling the element spaces it labels, were written for longer than " +
              std::to_wstring(
                  std::chrono::duration_cast<std::chrono::seconds>(ConflictBackoff::kCommitBudget)
                      .count()) +
              L" s (trying it again may succeed)"};
    std::optional<ApplicationDatabaseRef> lease;
    std::list<Binding> bound;  // the element spaces labelled, in name order
    std::vector<SetIdentifier*> labelled;
    std::optional<TransactionGuard> guard;
    // Steps 2 to 6 in one transaction; the failure, or none with `guard`
    // committed.
    const auto write = [&]() -> std::optional<CommitFailure> {
      kob::error::Code step = kob::error::kCommitNotBegun;
      try {
        guard.emplace(*lease, ApplicationDatabaseTemplate::Isolation::kRowLocks);
        // The creation first, before any lock (see above).
        const int stands = guard->Begun() ? (*lease)->CreationStands(database->Creation()) : -1;
        if (stands == 0) throw gone;
        if (stands < 0 || !(*lease)->JoinRevisionWriters())
          throw CommitFailure{kob::error::kCommitNotBegun,
                              DatabaseFailureMessage(**lease, L"Cannot begin the commit")};
        kob::BranchInfo branch;
        const int found = (*lease)->GetBranchInfoToWrite(pending.commitBase.branch, branch);
        if (found == 0)  // deleted since the commit was prepared: a race it lost
          throw CommitFailure{kob::error::kCommitNotBegun, (*lease)->getErrorMessage(), true};
        if (found < 0)
          throw CommitFailure{
              kob::error::kCommitNotBegun,
              DatabaseFailureMessage(
                  **lease, L"Cannot read branch " + std::to_wstring(pending.commitBase.branch))};
        branchName = branch.name;
        if (pending.commitBase.rev != branch.head)
          throw CommitFailure{kob::error::kCommitBaseNotHead,
                              L"Data revision " + std::to_wstring(pending.commitBase.rev) +
                                  L" is not at the latest revision " +
                                  std::to_wstring(branch.head) + L".\n" +
                                  L"Please pull in the latest changes before committing.",
                              true};
        step = kob::error::kRevisionNotAdded;
        if (!(*lease)->AddRevision(categoryId, pending.commitBase.branch, pending.commitBase.rev,
                                   pending.info.author, pending.info.comment, added))
          throw CommitFailure{
              kob::error::kRevisionNotAdded,
              L"Cannot add new revision: " + ClientErrorText(**lease, L"Cannot add new revision")};
        // Read once the revision row holds its place among rev's writers: a
        // re-declaration committed before is seen, one under way waited for
        // (see above).
        const int unchanged =
            (*lease)->CategoryDeclarationSettled(categoryId) ? ContentUnchanged(**lease) : -1;
        if (unchanged < 0)
          throw CommitFailure{
              kob::error::kCommitNotBegun,
              DatabaseFailureMessage(**lease, L"Cannot read category " + categoryName)};
        if (unchanged == 0) throw CommitFailure{kob::error::kCategoryReplaced, ReplacedMessage()};
        step = kob::error::kChangesNotWritten;
        const int revision = added.branchRev.rev;
        for (kob::ChangeSet& changeSet : pending.changeSets) {
          CommitNextElementChanges(*lease, revision, changeSet, pending);
          CommitNextIdentifierChanges(*lease, revision, changeSet, pending);
        }
        step = kob::error::kCommitNotCommitted;
        if (!guard->Commit())
          throw CommitFailure{kob::error::kCommitNotCommitted,
                              DatabaseFailureMessage(**lease, L"Cannot commit")};
        return std::nullopt;
      } catch (const CommitFailure& f) {
        return f;
      } catch (const ZUVI::Exception& e) {
        return CommitFailure{step, e.whatW()};
      } catch (...) {
        return UnexpectedFailure(step);
      }
    };
    // What the transaction of a failed attempt took with it.
    const auto undo = [&] {
      guard.reset();  // rolls back unless committed
      for (SetIdentifier* space : labelled) space->DiscardUncommittedLabels();
      pending.temporaryNumbers.Forget();
    };
    try {
      if (!failure) {
        lease.emplace(database->Lease());
        // Bound before the transaction begins and until it has ended: the
        // commit never waits for an element space while its transaction
        // holds locks that the space's holder (a pull making its active-set
        // table) may be waiting for.
        for (const std::wstring& name : labelledNames) {
          const auto found = elementSpaces.find(name);
          if (found == elementSpaces.end()) continue;  // refused (3070) where its labels come
          labelled.push_back(found->second.get());
          bound.emplace_back(*found->second, lease->Get());
        }
      }
    } catch (const ZUVI::Exception& e) {
      failure = CommitFailure{kob::error::kCommitNotBegun, e.whatW()};
    } catch (...) {
      failure = UnexpectedFailure(kob::error::kCommitNotBegun);
    }
    if (!failure) {
      // Its outcome reaches the client by callback: it is not bound to the
      // wait of a call. It takes no turn (see above).
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          ConflictBackoff::kCommitBudget - (std::chrono::steady_clock::now() - began));
      ConflictRetry retry(*lease, Logger(), L"Commit changeset " + Common::logText(pending.id),
                          std::max(left, std::chrono::milliseconds(1)), false);
      for (;;) {
        retry.Begin();
        failure = write();
        if (!failure) {
          retry.Succeeded();
          break;
        }
        if (!retry.Conflicted()) break;
        undo();
        if (!retry.Another()) {
          if (retry.GaveUp()) failure->message += retry.GiveUpText();
          break;
        }
      }
    }
    if (failure && !failure->lostRace && lease) {
      // Once rolled back: a failure of a commit whose tables went meanwhile
      // is the race it lost.
      undo();
      if (database->CreationGone(**lease)) failure = gone;
    }
    if (failure) {
      if (failure->lostRace)
        LOG4CXX_INFO(Logger(), L"Commit refused: "
                                   << Common::logText(failure->message, Common::kLogMessageLimit)
                                   << L" (code " << failure->code << L")");
      else
        LOG4CXX_ERROR(Logger(), L"Error during commit: "
                                    << Common::logText(failure->message, Common::kLogMessageLimit)
                                    << L" (code " << failure->code << L")");
      undo();
    }
  }
  EndCommit(written);
  // Before its client hears: what it opens next is the database as it now
  // stands.
  if (failure && failure->creationGone) database->ForgetGone();
  kob::CommitResult result;
  if (failure) {
    result.errorCode = failure->code;
    result.errorMessage = failure->message;
    ReportCommitResult(pending, result);
    return false;
  }
  LOG4CXX_INFO(Logger(), L"Committed changeset " << Common::logText(pending.id) << L" as revision=("
                                                 << added.branchRev.branch << L","
                                                 << added.branchRev.rev << L"), category="
                                                 << Common::logText(categoryName));
  result.errorCode = 0;
  result.revision = added;
  ReportCommitResult(pending, result);
  database->NotifySubscribers(categoryName, branchName, added);
  return true;
}

void CategoryVCImpl::CommitNextElementChanges(ApplicationDatabaseRef& lease, int revision,
                                              kob::ChangeSet& changeSet,
                                              CommitChangeSetSpecification& written) {
  for (kob::ElementValues& elements : changeSet.elements) {
    LOG4CXX_TRACE(Logger(), L"Committing labels for element space "
                                << Common::logText(elements.elementSpace) << L" for changeset "
                                << Common::logText(written.id) << L" seqNo=" << changeSet.seqNo);
    const auto found = elementSpaces.find(elements.elementSpace);
    if (found == elementSpaces.end())
      Abort(kob::error::kUnknownElementSpace, L"Aborting commit: cannot find element space " +
                                                  elements.elementSpace + L" in category " +
                                                  categoryName);
    SetIdentifier& space = *found->second;
    const Binding bound(space, lease.Get());  // bound before the transaction already
    // The element space numbers the list's labels in a map of their own,
    // label k as -(k + 1): the client's numbers mean its labels in this
    // element space alone.
    const std::size_t n = elements.elementLabels.size();
    std::vector<int> positions(n);
    for (std::size_t k = 0; k < n; ++k) positions[k] = -static_cast<int>(k + 1);
    std::vector<int> real(n + 1, 0);
    int count = 0;
    if (!space.AddLabelsToNS(revision, elements.elementLabels, positions, real, true, count) ||
        !space.AddToRevDataMap(revision, count, 1))
      Abort(kob::error::kChangesRefused,
            L"Aborting commit: " +
                DatabaseFailureMessage(
                    *lease, L"cannot write the labels of element space " + elements.elementSpace));
    for (std::size_t k = 0; k < n; ++k)
      if (elements.elementNumbers[k] != 0)
        written.temporaryNumbers.Record(elements.elementSpace, elements.elementNumbers[k],
                                        real[k + 1]);
  }
}

void CategoryVCImpl::CommitNextIdentifierChanges(ApplicationDatabaseRef& lease, int revision,
                                                 kob::ChangeSet& changeSet,
                                                 CommitChangeSetSpecification& written) {
  for (kob::IdentifierValues& values : changeSet.values) {
    const std::wstring& name = values.id.name;
    LOG4CXX_TRACE(Logger(), L"Committing data for identifier " << Common::logText(name)
                                                               << L" for changeset "
                                                               << Common::logText(written.id));
    const auto found = identifiers.find(name);
    if (found == identifiers.end())
      Abort(kob::error::kUnknownIdentifier,
            L"Cannot find identifier " + name + L" in category " + categoryName);
    MultiDimensionalIdentifier& identifier = *found->second;
    // The identifier's own definition says which numbers are elements, and
    // of which element space.
    std::vector<const std::wstring*> spaces;
    for (const IndexDomain& index : identifier.indices)
      spaces.push_back(index.isInteger ? nullptr : &index.elementSpace);
    std::vector<int> tuples = written.ResolveTemporaryNumbers(values.tuples, spaces);
    const IndexDomain& range = identifier.elementRange;
    std::vector<int> intValues =
        !range.name.empty() && !range.isInteger
            ? written.ResolveTemporaryNumbers(values.intValues, {&range.elementSpace})
            : values.intValues;
    Binding bound(identifier, lease.Get());
    int count = 0;
    if (!identifier.AddData(revision, tuples, intValues, values.doubleValues, values.stringValues,
                            count) ||
        !identifier.AddToRevDataMap(revision, count, 0))
      Abort(kob::error::kValuesNotWritten,
            L"Aborting commit: " +
                DatabaseFailureMessage(*lease, L"cannot write the values of identifier " + name));
  }
}
