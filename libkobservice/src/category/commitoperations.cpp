// The commit operations of a category connection: a commit is prepared,
// receives its change sets in sequence and is finalised: the shape of its
// change sets, its labels and values, its numbers, the elements its values
// name and the rows it writes are checked, and it goes to a commit thread of
// its own.
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "appdb/applicationdbimpl.h"
#include "category/categoryvcimpl.h"
#include "category/changesetcounter.h"
#include "category/commitchangeset.h"
#include "category/commitelements.h"
#include "category/commitroom.h"
#include "category/commitrows.h"
#include "category/commitshape.h"
#include "category/committhreads.h"
#include "category/storablechanges.h"
#include "common/freedmemory.h"
#include "common/logtext.h"
#include "kobinterface/errorcodes.h"
#include "zuvi/exception.h"

std::wstring CategoryVCImpl::PrepareCommitChangeSet(const kob::BranchRev& commitBase,
                                                    const kob::BranchRev& mergeFrom,
                                                    const kob::CommitInfo& info) {
  RequireOpeningConnection();
  // The author is the authenticated user; the client's author follows it.
  kob::CommitInfo written = info;
  const std::wstring user = Token().user;
  if (!user.empty() && user != info.author)
    written.author = info.author.empty() ? user : user + L" [" + info.author + L"]";
  LOG4CXX_INFO(Logger(), L"Preparing commit for branchrev=("
                             << commitBase.branch << L"," << commitBase.rev << L"), author="
                             << Common::logText(written.author) << L", comment="
                             << Common::logText(written.comment) << L", category="
                             << Common::logText(categoryName) << L", connectionId="
                             << connectionId);
  std::lock_guard<std::mutex> lock(operations);
  RequireBranchRight(commitBase.branch, kWriteRight, kob::error::kWriteNotPermitted,
                     L"User has no write permission on branch ");
  RequireCurrentContent(kob::error::kCommitNotBegun);
  connection->setCallsFirst(false);  // until the new commit holds room
  // A commit being written keeps going on its own thread. While the new one
  // waits for room, its client's large calls wait in the dispatcher's queue
  // rather than in service; while one of them is on its way in, the room
  // it is sure of stands.
  const auto holdClient = [client = connection](int ms) { client->holdLargeCalls(ms); };
  const auto clientSending = [client = connection] { return client->receivingLargeCall(); };
  commit = std::make_shared<CommitChangeSetSpecification>(
      *this, commitBase, mergeFrom, written, NextChangeSetNumber(),
      database->environment.commitRoom, holdClient, clientSending);
  LOG4CXX_INFO(Logger(), L"Created commit changeset " << Common::logText(commit->id));
  return commit->id;
}

bool CategoryVCImpl::PushNextChanges(const wchar_t* changeSetId, const kob::ChangeSet& changeSet) {
  RequireOpeningConnection();
  LOG4CXX_INFO(Logger(), L"Handling commit changeset " << Common::logText(changeSetId)
                                                       << L", seqNo=" << changeSet.seqNo);
  const CommitChangeSetSpecification::Size added = CommitChangeSetSpecification::Measure(changeSet);
  const std::int64_t room = CommitChangeSetSpecification::Held(added);
  // The commit the change set goes to, once it passed the checks; under
  // `operations`.
  const auto accepting = [&]() -> Commit {
    if (!commit)
      throw ZUVI::UserException(kob::error::kNoCommit,
                                L"No commit prepared on this category connection", true);
    const int last = commit->lastSequenceNumber;
    if (last >= 0 && changeSet.seqNo != last + 1)
      throw ZUVI::UserException(
          kob::error::kChangeSetOutOfSequence,
          (L"Aborting commit: sequence number of current changeset " +
           std::to_wstring(changeSet.seqNo) + L" does not follow sequence number " +
           std::to_wstring(last) + L" of last received changeset")
              .c_str(),
          true);
    if (commit->final)
      throw ZUVI::UserException(
          kob::error::kAlreadyFinal,
          L"Aborting commit: already received commit change set with final field set", true);
    // A commit past its bounds is dropped, and with it what it held.
    const KOBConfig& config = database->Config();
    const auto refuse = [this](std::int64_t bound, const wchar_t* unit) {
      commit.reset();
      connection->setCallsFirst(false);
      Common::ReturnFreedMemory();
      throw ZUVI::UserException(kob::error::kCommitTooLarge,
                                (L"Aborting commit: its change sets pass the bound of " +
                                 std::to_wstring(bound) + L" " + unit)
                                    .c_str(),
                                true);
    };
    if (commit->held.changes + added.changes > config.MaxCommitChanges)
      refuse(config.MaxCommitChanges, L"changes");
    if (commit->held.bytes + added.bytes > config.MaxCommitBytes)
      refuse(config.MaxCommitBytes, L"bytes");
    return commit;
  };
  Commit target;
  {
    std::lock_guard<std::mutex> lock(operations);
    target = accepting();
  }
  // The room is waited for outside `operations`: the commit thread of this
  // connection's last commit takes it to end, and gives its room back then.
  if (!target->room.Take(room, changeSet.final)) {
    connection->setCallsFirst(false);
    CommitRoom& all = *database->environment.commitRoom;
    throw ZUVI::UserException(
        kob::error::kCommitRoomFull,
        (L"No room for change set " + std::to_wstring(changeSet.seqNo) + L" (" +
         std::to_wstring(room) + L" bytes) among the commits in flight within " +
         std::to_wstring(all.Wait().count()) + L" ms: they hold or are sure of " +
         std::to_wstring(all.Claimed()) + L" of the " + std::to_wstring(all.Bound()) +
         L" bytes the service gives them; the commit keeps what it received, send this change "
         L"set again: try again later")
            .c_str(),
        true);
  }
  std::lock_guard<std::mutex> lock(operations);
  try {
    // Another call of this connection may have come between.
    if (accepting() != target)
      throw ZUVI::UserException(kob::error::kNoCommit,
                                L"The commit was replaced while its change set waited for room",
                                true);
  } catch (...) {
    target->room.Give(room);
    throw;
  }
  commit->held.changes += added.changes;
  commit->held.bytes += added.bytes;
  commit->changeSets.push_back(changeSet);
  ++commit->lastSequenceNumber;
  commit->final = changeSet.final;
  // The commit holds room now, and others wait for it to end: the client's
  // next change set goes before their calls in the peer memory budget.
  connection->setCallsFirst(!changeSet.final);
  return true;
}

bool CategoryVCImpl::FinalizeCommit(const wchar_t* changeSetId,
                                    kob::INotificationCallback* notificationCallback) {
  RequireOpeningConnection();
  LOG4CXX_INFO(Logger(), L"Finalizing commit for changeset " << Common::logText(changeSetId));
  std::lock_guard<std::mutex> lock(operations);
  connection->setCallsFirst(false);  // no change set comes after
  if (commit && commit->finalised)
    throw ZUVI::UserException(kob::error::kCommitBeingWritten,
                              (L"Commit " + commit->id + L" is already being written").c_str(),
                              true);
  if (!commit || !commit->final) {
    commit.reset();
    throw ZUVI::UserException(
        kob::error::kNoFinalChangeSet,
        L"Aborting commit: no commit change set received with final field set", true);
  }
  TemporaryNumbers numbers;
  try {
    // The shape first: every check after it reads by positions it vouches
    // for. What the databases store next, so that a label named in a later
    // refusal is a short one.
    RefuseMalformedChanges(commit->changeSets, identifiers, elementSpaces);
    RefuseUnstorableChanges(commit->changeSets, identifiers);
    numbers = commit->CheckNumbers(*this);
    // The rows last: a tuple twice is one only once the elements its
    // numbers name are known.
    const CommitRows rows(*commit, *this);
    rows.RefuseRepeats(CheckElementsOnBranch(*commit, *this, rows.LabelsWanted()));
  } catch (...) {
    commit.reset();
    throw;
  }
  commit->callback = notificationCallback;
  commit->resultId = changeSetId;
  commit->temporaryNumbers = std::move(numbers);
  commit->finalised = true;
  try {
    committhreads::Start([self = Common::SmartPtr<CategoryVCImpl>(this), written = commit] {
      self->RunCommit(written);
    });
  } catch (const std::system_error& e) {
    commit.reset();
    throw ZUVI::RuntimeException(
        (std::string("Unable to start the commit thread: ") + e.what()).c_str(), true);
  }
  return true;
}
