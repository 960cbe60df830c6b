// CommitChangeSetSpecification: one commit of a category connection, from
// PrepareCommitChangeSet through the pushed change sets to the commit thread
// that writes it.
//
// Ownership: shared. The category connection holds the commit in progress;
// FinalizeCommit hands the commit thread one more reference, and the thread
// keeps it until it ends, whatever the connection does meanwhile (a new
// prepare replaces the connection's reference, never the thread's).
//
// Who writes what: before FinalizeCommit, the remote operations of the
// category connection, under its `operations` lock. FinalizeCommit fills the
// callback, the result id and the temporary numbers and marks it finalised;
// from then on nothing but the commit thread changes it (the real numbers of
// the temporary ones, as labels are written, and back to none before a
// commit is written again after a conflict), and the operations only read
// what the thread never changes (`final`, `lastSequenceNumber`,
// `finalised`).
//
// Temporary numbers: a new element of a commit carries 0 or a negative number
// -t in its element list; the commit thread records its real element number
// for that element space (temporarynumbers.h) and replaces -t by it in the
// values over that element space, change set by change set: labels first,
// then values.
#ifndef LIBKOBSERVICE_SRC_CATEGORY_COMMITCHANGESET_H_
#define LIBKOBSERVICE_SRC_CATEGORY_COMMITCHANGESET_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "category/commitroom.h"
#include "category/temporarynumbers.h"
#include "common/smartptr.h"
#include "kobinterface/kobrecords.h"
#include "kobinterface/notificationcallback.h"

class CategoryVCImpl;

// The refusal of every check a commit meets before its commit thread starts
// (the numbers below, the shape of its change sets, what the databases store,
// the elements its values name): throws ZUVI::UserException 3080
// "Aborting commit: " + `reason`, logged at once (escaped, as every
// exception's text). `reason` names what was refused and why.
[[noreturn]] void RefuseCommit(const std::wstring& reason);

class CommitChangeSetSpecification {
 public:
  // Temporary numbers a commit may use however few elements it sends; a
  // commit that sends more elements may use one per element.
  static constexpr int kTemporaryNumbersAlways = 1 << 20;

  // Its change sets take room in `room` as they come (see Held);
  // `holdClient` holds its client back while it waits, and `clientSending`
  // tells whether its client's push is on its way in (CommitRoom::Share).
  CommitChangeSetSpecification(const CategoryVCImpl& categoryConnection,
                               const kob::BranchRev& commitBase, const kob::BranchRev& mergeSource,
                               const kob::CommitInfo& info, int number,
                               std::shared_ptr<CommitRoom> room,
                               std::function<void(int)> holdClient = {},
                               std::function<bool()> clientSending = {});

  // values with, at every position k whose dimension (k mod the number of
  // spaces) runs over an element space (spaces[k mod d] not null), a
  // negative value replaced by the real element number of the label that
  // element space was given it. The values must have passed CheckNumbers
  // and the labels of their change set and the earlier ones been written;
  // a number without a real one throws std::logic_error. The received
  // values stay as sent, so that a commit written again resolves them
  // afresh.
  std::vector<int> ResolveTemporaryNumbers(const std::vector<int>& values,
                                           const std::vector<const std::wstring*>& spaces) const;

  // Before the commit thread starts, on change sets whose shape
  // RefuseMalformedChanges (commitshape.h) has checked: refuses (RefuseCommit)
  // naming the element space or identifier and the number
  // - a positive element number in an element list, a temporary number
  //   beyond max(kTemporaryNumbersAlways, elements sent), one temporary
  //   number given to two labels of one element space;
  // - a label sent twice for one element space (letter case aside): one
  //   element would get two membership rows in one revision, which the
  //   database refuses only once the commit thread writes it;
  // - a negative tuple value in a labelled dimension, or element value of an
  //   identifier whose values are elements, that the element space of that
  //   dimension (of the element range) gives no label in the value's change
  //   set or an earlier one: naming the identifier, the change set, the
  //   number and why (no list gave it, only another element space, or only
  //   a later change set). Such a value would land on whatever element
  //   the number meant elsewhere, or on none.
  // Identifiers the category connection does not know are left to the
  // commit thread (3090). Returns the commit's temporary numbers, none
  // recorded yet. Real element numbers in the values are
  // CheckElementsOnBranch's part (commitelements.h).
  TemporaryNumbers CheckNumbers(const CategoryVCImpl& categoryConnection) const;

  // What a change set adds to a commit: its changes (labels, and values or
  // tuples of values) and the bytes its copy takes.
  struct Size {
    std::int64_t changes = 0;
    std::int64_t bytes = 0;
  };
  static Size Measure(const kob::ChangeSet& changeSet);
  // The room a change set of that size takes among the commits in flight
  // (commitroom.h): what the process holds for it from its push until its
  // commit is gone, its copy and what the commit thread builds from it
  // while it writes (the checks' lists, the rows bound for the database,
  // what the allocator keeps of the threads that made them): one and a half
  // times its measure (at most the type's largest value). Alone, a commit
  // of 485 000 labels of 128 characters (264 MB by Measure) takes the
  // process some 340 MiB (360 MB) above its rest with their maps: its change
  // sets, and one case-folded copy of the labels of the change set being
  // written.
  static std::int64_t Held(const Size& size);

  const std::wstring id;
  const int number;
  int lastSequenceNumber = -1;
  const kob::BranchRev commitBase;
  const kob::BranchRev mergeSource;
  const kob::CommitInfo info;
  // Declared before the change sets: the room goes back once they are freed.
  CommitRoom::Share room;
  std::vector<kob::ChangeSet> changeSets;
  Size held;  // of the change sets received
  std::wstring resultId;
  bool final = false;
  Common::SmartPtr<kob::INotificationCallback> callback;
  TemporaryNumbers temporaryNumbers;
  // FinalizeCommit has handed it to a commit thread.
  bool finalised = false;
};

#endif  // LIBKOBSERVICE_SRC_CATEGORY_COMMITCHANGESET_H_
