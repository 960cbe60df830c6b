// PullChangeSetSpecification: the state of one pull of a category connection,
// the changes of a branch range or a complete snapshot at one revision.
//
// PrepareChangeSet selects the element spaces (element sets) and the
// identifiers that changed in the range and the order in which they go:
// element sets first, the largest first; then identifiers by `order`, the
// highest first, the largest first within one order. Each GetNextChanges
// then reads their rows in parallel on the retrieval pool, one task per
// element set or identifier, each on a worker slot with a leased connection
// of its own, until the change set holds kPortion changes or more, or is
// full by its bytes (or everything is sent: `final`). A task reads at most
// kPortion rows; an entry that has more keeps its slot, its connection and
// its pending query for the next change set. Every row of a higher order is
// sent before the first task of a lower order is queued. Rows arrive in the
// order the tasks finish.
//
// Bytes: a change set takes at most what an answer of the calling
// connection may take (AnswerBound: half the packet bound of its encoding,
// by the encoding's measure), so that it is always sent. The change set's
// room (kobdb::AnswerRoom) is taken by the records of each entry queued, by
// the serving thread before it queues the task, and by each row a task
// reads, as it reads it; the first row that does not fit is held back on
// its query (the entry's HeldRow) and the change set is full: no task is
// queued after it. An entry whose row is held goes first in the next change
// set, its records and its row taken before its task is queued, so every
// change set moves the pull on. One that does not fit an empty change set
// can never be sent: the call throws ZUVI::UserException 3033, naming the
// bound. So nothing is left out of a change set that was made, and a
// change set is sent whole.
//
// Connections: at most one slot fewer than the database's DBMaxConnections
// (one when that is 1), and no more than the pool has workers. The serving
// thread leases a slot's connection before it queues the slot's task: the
// pull's first with the pool's wait (the pull holds none then, so it waits
// on nobody's account but others'), every further one only when the pool
// has one free at once and no other operation waits for one. So a pull never
// waits while it holds a connection, and pulls never wait for each other's
// slots. At the end of a change set the pull keeps only the connections with
// rows still to be read and, unless another operation waits for the pool,
// those holding its active-set tables (and of those, one at least).
//
// A task that fails (its query, its fetch, its lease) is recorded as a line
// "Element set <name> [<code>]: <message>" or "Identifier <name> [...]";
// the call then queues nothing more, waits for what it queued and throws
// ZUVI::UserException 5000 "Errors occurred while pulling changes:" with
// the lines. A pull never ends in a short `final` change set after a failure.
//
// The pulled branch must be there when the pull is prepared and still be
// there once every task of a change set has read its rows: a branch that
// never existed, or was deleted meanwhile, fails with 3032 instead of giving
// a partial or empty state. Branch ids are never given again, so a branch
// that is there at the end was there for every read before. The look is
// taken on a connection the pull holds (no connection is let go before it):
// one without a pending query; when every one it holds has a query pending,
// none is needed: each such query has sent rows, which it reads through the
// branch's own revisions (its revision map, directly or through an
// active-set table made so), as they stood when it began, after every
// earlier read of its connection; a deletion takes them all in one
// transaction, so the branch was there for all of them. Only a pull that
// holds no connection at the end leases one for the look.
//
// The pull reads through what its category connection keeps of one
// creation of the database (its element spaces and definitions). Another
// service process may delete the database, or delete it and make it again
// (see databaseparts.h): the preparation asks first whether that creation
// stands, and so does each task, on its slot's connection, before its
// entry's query begins; the look at the end of a change set asks too,
// wherever it is taken. Each query reads as things stood when it began, and
// a creation that stands at a moment stood at every moment before it since
// the pull was prepared (stamps are never given again): a look that sees it
// stand vouches for every read before it, and a query begun right after its
// connection saw it stand reads it (only a deletion and a new creation both
// complete between those two statements of one connection, with no look
// after them possible, would pass). A change set after which every
// connection the pull holds has a query pending has no look, as above: no
// connection is taken for one, since a deletion may be waiting for the
// rows those queries hold unread, and the look would wait for the deletion
// (on PostgreSQL for its lock on kvtable; on MySQL a new connection, which
// names the schema, for its metadata lock). Their rows are vouched for by
// the next look, at the end of the final change set at the latest. A pull
// that finds the creation gone lets go of the database as a deletion in
// this process does, and is answered "object no longer exists".
//
// A snapshot is of a revision of the pulled branch's own history: another
// one is refused (3010). For a snapshot without inactive data, the
// active-set tables (the members the pulled branch holds at the revision)
// are temporary tables of the slot connections, private to this pull: a
// task makes on its slot's connection the ones its entry joins and the
// connection lacks (5010 when one cannot be made). A slot that made some
// keeps its connection until the pull ends; the destructor drops them before
// it lets the connection go, and a connection that cannot drop them, or is
// left with rows unread, is discarded, which takes them with it, as closing
// a connection does.
//
// Owned by its category connection, which calls it under its operations lock
// and drops it after the final change set, after a failure, or for a new
// prepare. Every GetNextChanges returns only when every task it queued has
// been taken back, also when it throws, so no task outlives the call or
// touches the object or the change set afterwards. Each task touches only its
// own list entry (whose `state` it reads and writes atomically), its slot's
// connection, the object it binds and the records it was given.
// Logger "KOBService.CategoryVC".
#ifndef LIBKOBSERVICE_SRC_CATEGORY_PULLCHANGESET_H_
#define LIBKOBSERVICE_SRC_CATEGORY_PULLCHANGESET_H_

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kobdb/answerroom.h"
#include "kobdb/applicationdatabase.h"
#include "kobinterface/kobrecords.h"
#include "appdb/applicationdatabaseref.h"
#include "support/answerbound.h"
#include "support/threadpool.h"

class CategoryVCImpl;
class SetIdentifier;

class PullChangeSetSpecification {
 public:
  // Changes per change set (and rows per task) before the pull moves on.
  static constexpr int kPortion = 262144;

  // The pull numbered n of `connection`; its id is the category name,
  // "-PullChangeSet-" and n. Its tasks run on `pool`, on fewer slots than
  // the database's `maxConnections` (DBMaxConnections).
  PullChangeSetSpecification(CategoryVCImpl& connection, int n, std::shared_ptr<RetrievalPool> pool,
                             std::size_t maxConnections);
  // Drops the active-set tables it made; a lease that fails here is logged.
  ~PullChangeSetSpecification();
  PullChangeSetSpecification(const PullChangeSetSpecification&) = delete;
  PullChangeSetSpecification& operator=(const PullChangeSetSpecification&) = delete;

  const std::wstring& Id() const { return id; }
  // Whether it holds a connection of the pool now (between change sets:
  // rows still to be read, or its active-set tables).
  bool HoldsConnections() const;

  // Selects what the pull sends; returns the id. Throws ZUVI::UserException
  // 3032 when the branch is not there, 3010 (a snapshot's revision outside
  // the branch's history, or element spaces) or 3020 (identifiers) with the
  // database text.
  std::wstring PrepareChangeSet(const kob::BranchRange& range, bool snapshot, bool labelsOnly,
                                bool skipInactive,
                                const std::vector<kob::CategoryRevision>& categoryRevisions);

  // Fills a default change set with the next portion, within `bound`;
  // returns the number of changes in it. Throws ZUVI::UserException 5000 as
  // above, 3032 when the branch has gone, 3033 for a label or value that
  // does not fit an empty change set, or what queuing throws (the pool
  // stopped) after the tasks already queued have ended.
  int GetNextChanges(kob::ChangeSet& changeSet, const AnswerBound& bound);

 private:
  // `state` bits of a list entry.
  static constexpr int kStarted = 1;    // identifier counted in progress
  static constexpr int kScheduled = 2;  // a task is queued or running
  static constexpr int kPrepared = 4;   // its query is pending on its slot
  static constexpr int kFinished = 8;
  static constexpr int kFailed = 16;  // its task failed; never queued again

  struct WorkList {
    bool elementSets;
    std::vector<IdentifierCardinality> entries;
    // Per entry: the row its query holds back (its task's alone while it
    // is queued).
    std::vector<kobdb::HeldRow> held;
    int finished = 0;
    bool AllFinished() const { return finished == static_cast<int>(entries.size()); }
  };

  // Queue tasks, entries with a held row first; each queued task adds one
  // to outstanding. Nothing more once the change set is full.
  void SelectElementSetsForRetrieval(kob::ChangeSet& changeSet, int& outstanding,
                                     kobdb::AnswerRoom& room);
  void SelectIdentifiersForRetrieval(kob::ChangeSet& changeSet, int& outstanding,
                                     kobdb::AnswerRoom& room);
  // Gives entry i of `list` its slot (the one it keeps, or one claimed now)
  // and takes room for `records`, the bytes of its records in the change
  // set, and for its held row; false, leaving the entry as it was, when
  // there is no slot free or no room (the change set is full). Throws 3033
  // when they would not fit an empty change set.
  bool Admit(WorkList& list, int i, std::size_t records, kobdb::AnswerRoom& room);
  // Whether the change set can take no more: kPortion changes, or its room
  // refused something.
  static bool Full(int total, const kobdb::AnswerRoom& room);
  // Take finished tasks of `list` back until outstanding is 0, or earlier
  // when the list has more to queue and the change set is not full.
  void Collect(WorkList& list, int& outstanding, int& total, const kobdb::AnswerRoom& room);
  // Takes back what is still outstanding, whatever it reports.
  void Drain(int& outstanding);
  // A free slot with its connection leased for the next entry, or -1: one
  // that holds a connection first; otherwise the lowest free one, whose
  // connection is leased now as the header says. Throws what the lease
  // throws (1010).
  int ClaimSlot();
  // The end of a change set: lets the slot connections go that the pull
  // need not keep (see the header).
  void ReleaseIdleSlots();
  // Gives the slot to entry i of `list` and queues `task` for it.
  template <typename Task>
  void Queue(WorkList& list, int i, int& outstanding, Task task);
  // The slot's connection (leased by ClaimSlot).
  std::shared_ptr<ApplicationDatabase> SlotConnection(int slot);
  // Lets the slot's connection go; `discard` when its state is unknown.
  // Otherwise the active-set tables made on it are dropped first (the
  // connection is discarded when that fails).
  void ReleaseSlot(int slot, bool discard);
  // Throws 3032 unless the pulled branch is there; `when` ends the message
  // for a branch that is not. onlyWhenGone: a failure to look is not one.
  void RequireBranch(ApplicationDatabase& db, const wchar_t* when, bool onlyWhenGone);
  // RequireBranch at the end of a change set, as the header says, and the
  // look at the creation; a creation gone refuses the call
  // (DatabaseParts::RefuseGone).
  void RequireBranchStillThere(bool onlyWhenGone);
  // On a worker, before an entry's query begins on the slot's connection:
  // throws ZUVI::UserException `code` when the creation cannot be told to
  // stand, noting when it is gone (creationGone).
  void RequireCreation(ApplicationDatabase& db, int code);

  // The task functions, run on the pool's workers: the rows that fit `room`.
  int RetrieveElementValues(int index, kob::ElementValues* elements, kob::IdentifierValues* values,
                            kobdb::AnswerRoom* room);
  int RetrieveIdentifierValues(int index, kob::IdentifierValues* values, kobdb::AnswerRoom* room);

  // The revision the active-set table of `space` is made at.
  int ActiveSetRevision(const std::wstring& space);
  // On a worker: makes on the slot's connection the active-set tables of
  // `spaces` (those the pull has) that it lacks. Throws ZUVI::UserException
  // 5010 with the database text.
  void ProvideActiveSets(int slot, const std::shared_ptr<ApplicationDatabase>& db,
                         const std::vector<std::wstring>& spaces);
  // Records the failure of an entry as a line of the 5000 error.
  void RecordError(const WorkList& list, const std::wstring& name, int code,
                   const std::wstring& message);

  const std::wstring id;
  WorkList elementSets{true, {}, {}, 0};
  WorkList identifierList{false, {}, {}, 0};
  int currentOrder = 9999;
  int identifiersInProgress = 0;
  CategoryVCImpl& connection;
  std::shared_ptr<RetrievalPool> pool;
  std::vector<std::unique_ptr<ApplicationDatabaseRef>> slotConnections;
  std::vector<int> slotEntry;  // slot -> index of the entry it serves, -1 free
  int nextSequenceNumber = 0;
  kob::BranchRange range{};
  bool snapshot = false;
  const int n;
  bool skipInactive = false;
  std::vector<std::wstring> errors;
  // A task found the creation gone.
  std::atomic<bool> creationGone{false};
  // The bound of the change set being made.
  AnswerBound callBound{kob::WireBytes::Encoding::kEither, 0};
  std::map<std::wstring, int> categoryRevisions;
  // Snapshot without inactive data: element space -> revision of its
  // active-set table.
  std::map<std::wstring, int> activeSetRevisions;
  // slot -> element spaces whose active-set table its connection holds.
  std::vector<std::vector<std::wstring>> slotActiveSets;
};

#endif  // LIBKOBSERVICE_SRC_CATEGORY_PULLCHANGESET_H_
