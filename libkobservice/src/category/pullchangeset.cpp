// The pull of a category connection: what it sends, in which order, and the
// tasks that read it on the retrieval pool.
#include "category/pullchangeset.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <sstream>
#include <utility>

#include <log4cxx/logger.h>

#include "appdb/conflictretry.h"
#include "appdb/databaseparts.h"
#include "appdb/operationfailure.h"
#include "appdb/transactionguard.h"
#include "category/categoryvcimpl.h"
#include "common/logfailures.h"
#include "common/logtext.h"
#include "common/unicode.h"
#include "kobinterface/errorcodes.h"
#include "support/binding.h"
#include "support/exceptiontext.h"
#include "zuvi/exception.h"

namespace {

const log4cxx::LoggerPtr& Logger() { return CategoryVCImpl::Logger(); }

// A list entry's state, read and written by the serving thread and by the
// entry's task.
std::atomic_ref<int> StateOf(IdentifierCardinality& entry) {
  // entry.state is a plain int. The serving thread and the entry's task both reach it, so every
  // access while tasks may run goes through this atomic view.
  return std::atomic_ref<int>(entry.state);
}

// The steps of the tasks, as a refusal names them.
std::wstring ReadingLabels(const SetIdentifier& space) {
  return L"Cannot read the labels of element space " + space.name;
}
std::wstring ReadingValues(const MultiDimensionalIdentifier& identifier) {
  return L"Cannot read the values of identifier " + identifier.name;
}

std::wstring MakeId(const std::wstring& category, int n) {
  std::wostringstream id;
  // For category "A" and number 4 the id is "A-PullChangeSet-4".
  id << category << L"-PullChangeSet-" << n;
  return id.str();
}

// The identifier record of a change set: the object's name, indices and
// element range as the client declares them.
kob::Identifier Describe(const MultiDimensionalIdentifier& object) {
  kob::Identifier id;
  id.name = object.name;
  for (const IndexDomain& index : object.indices) {
    kob::SetDomain domain;
    domain.name = index.name;
    domain.elementSpace = index.elementSpace;
    domain.alternateESName = index.alternateESName;
    domain.isInteger = index.isInteger != 0;
    id.indices.push_back(std::move(domain));
  }
  // Only the range's name and element space are copied; its other fields keep their defaults.
  id.elementRange.name = object.elementRange.name;
  id.elementRange.elementSpace = object.elementRange.elementSpace;
  return id;
}

}  // namespace

PullChangeSetSpecification::PullChangeSetSpecification(CategoryVCImpl& owningConnection, int number,
                                                       std::shared_ptr<RetrievalPool> retrievalPool,
                                                       std::size_t maxConnections)
    : id(MakeId(owningConnection.CategoryName(), number)),
      connection(owningConnection),
      pool(std::move(retrievalPool)),
      n(number) {
  // One connection of the database's pool stays for other operations.
  const std::size_t slots =
      std::max<std::size_t>(1, std::min(pool->Size(), maxConnections > 1 ? maxConnections - 1 : 1));
  // The three slot vectors run in parallel, indexed by slot: the leased connection, the index of
  // the entry using it (-1 when free), and the active-set tables made on it. For example, a pool
  // of 8 with maxConnections 4 gives min(8, 3) = 3 slots; maxConnections of 0 or 1 gives 1.
  slotConnections.resize(slots);
  slotEntry.assign(slots, -1);
  slotActiveSets.resize(slots);
}

// A slot still naming an entry has a query part read, so its connection is discarded.
PullChangeSetSpecification::~PullChangeSetSpecification() {
  // A connection with a query still pending (a pull dropped part way) is
  // discarded rather than handed out with the rest of its rows unread; the
  // others drop their active-set tables first.
  for (std::size_t slot = 0; slot < slotConnections.size(); ++slot)
    ReleaseSlot(static_cast<int>(slot), slotEntry[slot] != -1);
}

// --- Preparation ----------------------------------------------------------------

std::wstring PullChangeSetSpecification::PrepareChangeSet(
    const kob::BranchRange& pulled, bool isSnapshot, bool labelsOnly, bool withoutInactive,
    const std::vector<kob::CategoryRevision>& revisions) {
  // These fields are read by every later call and task of this pull.
  range = pulled;
  snapshot = isSnapshot;
  skipInactive = withoutInactive;
  // A category named twice keeps the revision given last.
  for (const kob::CategoryRevision& revision : revisions)
    categoryRevisions[revision.category] = revision.rev;

  const CategoryVCImpl::ElementSpaceMap& spaces = connection.ElementSpaces();
  const CategoryVCImpl::IdentifierMap& identifiers = connection.Identifiers();
  ApplicationDatabaseRef lease(connection.Database().Lease());
  // The database's creation and the branch are checked on the leased connection before anything is
  // read.
  connection.Database().RequireCreation(*lease);
  RequireBranch(*lease, L"does not exist", false);

  // A snapshot is of a state the branch held: at a revision of its history.
  if (snapshot && !lease->BranchSeesRevision(range.branch, range.revHigh))
    throw ZUVI::UserException(
        kob::error::kPullNotPrepared,
        applicationdb::DatabaseFailureMessage(
            *lease, L"Cannot read the history of branch " + std::to_wstring(range.branch))
            .c_str(),
        true);
  std::vector<IdentifierCardinality> changed;
  // The fourth argument picks the rows: 1 for element-space labels and 0 for identifier values,
  // the same flag the commit thread writes with AddToRevDataMap.
  if (!lease->GetBranchRevDataMap(range.branch, range.revLow, range.revHigh, 1, changed))
    throw ZUVI::UserException(kob::error::kPullNotPrepared,
                              applicationdb::DatabaseFailureMessage(
                                  *lease, L"Cannot read the element spaces changed on branch " +
                                              std::to_wstring(range.branch))
                                  .c_str(),
                              true);
  // Element spaces of this category only, and only those with labels.
  std::map<std::wstring, IdentifierCardinality> working;
  const auto labelled = [&spaces](const std::wstring& name) {
    const auto found = spaces.find(name);
    return found != spaces.end() && !found->second->isInteger;
  };
  // Each labelled space starts with its count of changed rows, order 0 and slot -1: no slot
  // claimed.
  for (IdentifierCardinality& row : changed)
    if (labelled(row.identifier))
      working[row.identifier] = IdentifierCardinality{row.identifier, row.card, 0, 0, -1};

  if (!labelsOnly) {
    changed.clear();
    if (!lease->GetBranchRevDataMap(range.branch, range.revLow, range.revHigh, 0, changed))
      throw ZUVI::UserException(kob::error::kPullIdentifiersUnreadable,
                                applicationdb::DatabaseFailureMessage(
                                    *lease, L"Cannot read the identifiers changed on branch " +
                                                std::to_wstring(range.branch))
                                    .c_str(),
                                true);
    for (IdentifierCardinality& row : changed) {
      const auto found = identifiers.find(row.identifier);
      // Identifiers this connection does not know are not pulled.
      if (found == identifiers.end()) continue;
      const MultiDimensionalIdentifier& object = *found->second;
      // Map assignment replaces any entry already made for the space, which then starts with count
      // 0.
      if (snapshot) {
        // A snapshot sends every element its values name.
        for (const IndexDomain& index : object.indices)
          if (!index.isInteger && labelled(index.elementSpace))
            working[index.elementSpace] = IdentifierCardinality{index.elementSpace, 0, 0, 0, -1};
        if (!object.elementRange.name.empty() && !object.elementRange.isInteger &&
            labelled(object.elementRange.elementSpace))
          working[object.elementRange.elementSpace] =
              IdentifierCardinality{object.elementRange.elementSpace, 0, 0, 0, -1};
      }
      identifierList.entries.push_back(
          IdentifierCardinality{row.identifier, row.card, object.order, 0, -1});
    }
  }
  // The map yields names in order, so after the stable sort by count (largest first), spaces with
  // equal counts stay in name order.
  for (auto& entry : working) elementSets.entries.push_back(std::move(entry.second));
  std::stable_sort(elementSets.entries.begin(), elementSets.entries.end(),
                   [](const IdentifierCardinality& a, const IdentifierCardinality& b) {
                     return a.card > b.card;
                   });
  // Identifiers go by order (highest first), then by count. For example, orders 2, 1 and 2 with
  // counts 5, 9 and 7 give the order-2 count-7 entry, then order-2 count-5, then order-1.
  std::stable_sort(identifierList.entries.begin(), identifierList.entries.end(),
                   [](const IdentifierCardinality& a, const IdentifierCardinality& b) {
                     return a.order != b.order ? a.order > b.order : a.card > b.card;
                   });
  // One held-row slot per entry, at the same index as the entry.
  elementSets.held.resize(elementSets.entries.size());
  identifierList.held.resize(identifierList.entries.size());
  // Active-set revisions are chosen only for a snapshot that leaves out inactive elements. An
  // empty map elsewhere means no active-set tables are made.
  if (snapshot && skipInactive)
    for (const IdentifierCardinality& entry : elementSets.entries)
      activeSetRevisions[entry.identifier] = ActiveSetRevision(entry.identifier);
  LOG4CXX_INFO(Logger(), L"Created pull changeset " << Common::logText(id));
  return id;
}

// Picks the revision for a space's active-set table. A space of this category, or one with no
// known containing category, uses revHigh. A space of another category uses the revision the
// client gave for that category; if it gave none, or gave 0, revHigh is used.
int PullChangeSetSpecification::ActiveSetRevision(const std::wstring& space) {
  const std::wstring containing = connection.Database().elementSpaces.ContainingCategory(space);
  if (containing.empty()) {
    LOG4CXX_WARN(Logger(), L"Creating active branch set table for set "
                               << Common::logText(space) << L" without a containing category");
    return range.revHigh;
  }
  if (containing == connection.CategoryName()) return range.revHigh;
  const auto found = categoryRevisions.find(containing);
  const int revision = found == categoryRevisions.end() ? 0 : found->second;
  if (revision != 0) return revision;
  LOG4CXX_WARN(Logger(), L"No revision available for creating active branch set table for set "
                             << Common::logText(space) << L" for containing category "
                             << Common::logText(containing) << L", reverting to revision "
                             << range.revHigh);
  return range.revHigh;
}

void PullChangeSetSpecification::ProvideActiveSets(int slot,
                                                   const std::shared_ptr<ApplicationDatabase>& db,
                                                   const std::vector<std::wstring>& spaces) {
  // The tables belong to the slot's connection, so each slot keeps the list of tables already made
  // on it.
  std::vector<std::wstring>& made = slotActiveSets[slot];
  for (const std::wstring& name : spaces) {
    const auto revision = activeSetRevisions.find(name);
    // A space without a chosen revision, or one already made on this connection, is passed over.
    if (revision == activeSetRevisions.end() ||
        std::find(made.begin(), made.end(), name) != made.end())
      continue;
    SetIdentifier& space = *connection.ElementSpaces().at(name);
    Binding bound(space, db);
    // Its select locks what it reads: it may lose to a concurrent writer,
    // and is then made again.
    const auto refuse = [&] {
      throw ZUVI::UserException(
          kob::error::kActiveSetNotCreated,
          applicationdb::DatabaseFailureMessage(
              *db, L"Cannot create the active set of element space " + space.name)
              .c_str(),
          true);
    };
    ConflictRetry retry(*slotConnections[slot], Logger(),
                        L"Making the active set of element space " + Common::logText(space.name));
    for (;;) {
      retry.Begin();
      bool made = false;
      {
        // In a transaction of its own, which takes the turn before its
        // select locks anything: it runs beside no writer that goes alone.
        TransactionGuard guard(*slotConnections[slot]);
        // Short-circuit order: a failed begin or create skips the commit. The guard rolls back as
        // it leaves the block unless it committed.
        made = guard.Begun() &&
               space.CreateActiveBranchSetTable(range.branch, revision->second, n) &&
               guard.Commit();
      }
      if (made) {
        retry.Succeeded();
        break;
      }
      // refuse throws once the retry budget is spent; otherwise the loop makes the table again.
      if (!retry.Another()) refuse();
      db->getErrorMessage();  // the lost attempt's text
    }
    // This is the slot's list, not the loop's flag: the table now lives on this connection and is
    // dropped in ReleaseSlot.
    made.push_back(name);
  }
}

void PullChangeSetSpecification::RequireBranch(ApplicationDatabase& db, const wchar_t* when,
                                               bool onlyWhenGone) {
  // BranchExists answers with three states: greater than 0 if present, 0 if missing, negative if
  // the read failed.
  const int exists = db.BranchExists(range.branch);
  if (exists > 0) return;
  const std::wstring branch = L"Branch " + std::to_wstring(range.branch);
  if (exists == 0)
    throw ZUVI::UserException(kob::error::kPulledBranchMissing, (branch + L" " + when).c_str(),
                              true);
  // The message is read before the onlyWhenGone return. With onlyWhenGone, a failed read is not a
  // refusal.
  const std::wstring text = db.getErrorMessage();
  if (onlyWhenGone) return;
  throw ZUVI::UserException(kob::error::kPulledBranchMissing,
                            (L"Cannot read " + branch + L": " + text).c_str(), true);
}

void PullChangeSetSpecification::RequireBranchStillThere(bool onlyWhenGone) {
  const wchar_t* const gone = L"was deleted while it was pulled";
  DatabaseParts& database = connection.Database();
  if (creationGone) database.RefuseGone();
  try {
    ApplicationDatabase* look = nullptr;
    bool holding = false;
    // Searches for a held connection with no query pending, because a pending query's rows are
    // still unread.
    for (std::size_t slot = 0; slot < slotConnections.size() && !look; ++slot) {
      if (!slotConnections[slot]) continue;
      holding = true;
      if (slotEntry[slot] == -1) look = slotConnections[slot]->Get().get();
    }
    // Every connection held has a query pending that has sent rows: those
    // show the branch was there, and the creation is looked at once they
    // have ended (see the header).
    if (!look && holding) return;
    ApplicationDatabaseRef lease;
    // No slot holds a connection at all, so one is leased just for this look.
    if (!look) {
      lease.Hold(database.Lease());
      look = lease.Get().get();
    }
    if (database.CreationGone(*look)) database.RefuseGone();
    RequireBranch(*look, gone, onlyWhenGone);
  } catch (const ZUVI::UserException& e) {
    // Without onlyWhenGone every refusal goes on. With it, only a missing branch does; other
    // failures leave the task errors as the report.
    if (!onlyWhenGone || e.getErrorCode() == kob::error::kPulledBranchMissing) throw;
    // No connection to look with: the failures are reported as they are.
  }
}

void PullChangeSetSpecification::RequireCreation(ApplicationDatabase& db, int code) {
  // CreationStands answers 1 if the creation stands, 0 if it is gone, negative if it cannot be
  // read. Only 0 marks creationGone, which RequireBranchStillThere then turns into RefuseGone.
  const int stands = db.CreationStands(connection.Database().Creation());
  if (stands == 1) return;
  if (stands == 0) creationGone = true;
  throw ZUVI::UserException(
      code,
      applicationdb::DatabaseFailureMessage(db, L"Cannot read the application database").c_str(),
      true);
}

// --- Change sets ------------------------------------------------------------------

int PullChangeSetSpecification::GetNextChanges(kob::ChangeSet& changeSet,
                                                const AnswerBound& bound) {
  // Sequence numbers rise by one per call, starting where nextSequenceNumber began.
  changeSet.seqNo = nextSequenceNumber++;
  // Kept so Admit can name the bound in its refusal text.
  callBound = bound;
  // The change set's own fields, and its lists as they stand empty.
  const std::size_t frame = bound.Wire().Record(changeSet);
  // The room is what the bound leaves after the frame. A bound of 1000 bytes and a frame of 120
  // leave 880; a frame at or over the bound leaves 0.
  kobdb::AnswerRoom room(bound.Wire(), bound.Bytes() > frame ? bound.Bytes() - frame : 0);
  int total = 0;
  int outstanding = 0;
  // The records handed to tasks stay where they are while the tasks fill
  // them: within one call an entry is queued at most once.
  changeSet.elements.reserve(elementSets.entries.size());
  // Each element set adds a membership record to values and each identifier adds one record, so
  // this capacity means no emplace_back within the call reallocates under a task's pointer.
  changeSet.values.reserve(elementSets.entries.size() + identifierList.entries.size());
  try {
    for (;;) {
      // Selects what the room admits, then collects until no task is outstanding. The outer loop
      // selects again while element sets remain and the change set is not full.
      do {
        if (errors.empty()) SelectElementSetsForRetrieval(changeSet, outstanding, room);
        Collect(elementSets, outstanding, total, room);
      } while (outstanding > 0);
      if (!errors.empty() || elementSets.AllFinished() || Full(total, room)) break;
    }
    // Identifiers are read only after every element set has finished, so their values come after
    // all labels of the pull.
    if (errors.empty() && elementSets.AllFinished()) {
      while (!Full(total, room)) {
        do {
          if (errors.empty()) SelectIdentifiersForRetrieval(changeSet, outstanding, room);
          Collect(identifierList, outstanding, total, room);
        } while (outstanding > 0);
        if (!errors.empty() || identifierList.AllFinished()) break;
      }
    }
  } catch (...) {
    // Queued tasks hold pointers into changeSet and room, both owned by the caller, so every task
    // is waited for before the exception leaves.
    Drain(outstanding);
    throw;
  }
  // The change set is final only with no errors, every list finished, and room not exhausted.
  changeSet.final = errors.empty() && elementSets.AllFinished() && !Full(total, room) &&
                    identifierList.AllFinished();
  // Every read of this change set has been made: what they read is whole if
  // the branch is still there. A branch gone meanwhile also explains reads
  // that failed.
  RequireBranchStillThere(!errors.empty());
  // Slots without a pending query are returned to the pool between calls; see ReleaseIdleSlots for
  // those kept.
  ReleaseIdleSlots();
  if (errors.empty()) {
    LOG4CXX_INFO(Logger(), L"Returning changeset with " << total << L" changes, final="
                                                        << (changeSet.final ? 1 : 0));
    LOG4CXX_DEBUG(Logger(), L"Changeset " << Common::logText(id) << L" " << changeSet.seqNo
                                          << L" takes " << frame + room.Taken() << L" of "
                                          << bound.Described());
    return total;
  }
  std::wstring text = L"Errors occurred while pulling changes:\n";
  for (const std::wstring& error : errors) text += error + L"\n";
  LOG4CXX_ERROR(Logger(), Common::logText(text, Common::kLogMessageLimit));
  throw ZUVI::UserException(kob::error::kPullTasksFailed, text.c_str(), false);
}

// A change set is full at kPortion rows, or once the room has refused a request.
bool PullChangeSetSpecification::Full(int total, const kobdb::AnswerRoom& room) {
  return total >= kPortion || room.Refused();
}

bool PullChangeSetSpecification::Admit(WorkList& list, int i, std::size_t records,
                                       kobdb::AnswerRoom& room) {
  const kobdb::HeldRow& held = list.held[i];
  // The empty records' bytes, plus those of a row held back from the previous call, which the next
  // fetch sends first.
  const std::size_t bytes = records + (held.held ? held.bytes : 0);
  // Nothing taken yet: no task of this change set runs, and an empty change
  // set is all there is for it.
  if (room.Taken() == 0 && bytes > room.Size()) {
    const std::wstring& name = list.entries[i].identifier;
    const std::wstring what =
        held.held ? (list.elementSets ? L"one of its labels takes " : L"one of its values takes ") +
                        std::to_wstring(held.bytes) + L" bytes, with "
                  : std::wstring(L"it takes ");
    throw ZUVI::UserException(
        kob::error::kChangeTooLarge,
        ((list.elementSets ? L"Element space " : L"Identifier ") + name +
         L" cannot be pulled over this connection: " + what + L"the records that carry it " +
         std::to_wstring(bytes) + L" bytes in the " +
         Common::Unicode::fromUtf8(room.Wire().Name()) +
         L" encoding, more than a change set may take: " + std::to_wstring(room.Size()) +
         L" bytes besides its own fields, of " + callBound.Described())
            .c_str(),
        true);
  }
  IdentifierCardinality& entry = list.entries[i];
  // Only an entry without a slot claims one. An entry carrying on keeps its slot and its open
  // query.
  const bool claimed = entry.slot == -1;
  if (claimed) {
    const int slot = ClaimSlot();
    if (slot == -1) return false;
    entry.slot = slot;
    slotEntry[slot] = i;
  }
  // When the room refuses, a freshly claimed slot is freed again. Its connection stays on the slot
  // for the next claim.
  if (room.Take(bytes)) return true;
  if (claimed) {
    slotEntry[entry.slot] = -1;
    entry.slot = -1;
  }
  return false;
}

bool PullChangeSetSpecification::HoldsConnections() const {
  for (const auto& held : slotConnections)
    if (held) return true;
  return false;
}

int PullChangeSetSpecification::ClaimSlot() {
  // Prefers a free slot that already has a connection. Otherwise it takes the first free slot
  // without one and leases a connection for it.
  int bare = -1;
  bool holding = false;
  for (std::size_t slot = 0; slot < slotEntry.size(); ++slot) {
    holding |= static_cast<bool>(slotConnections[slot]);
    if (slotEntry[slot] != -1) continue;
    if (slotConnections[slot]) return static_cast<int>(slot);
    if (bare == -1) bare = static_cast<int>(slot);
  }
  if (bare == -1) return -1;
  DatabaseParts& database = connection.Database();
  // The first connection comes from Lease and further ones from LeaseMore. An empty answer means
  // no slot, and Admit then returns false.
  std::shared_ptr<ApplicationDatabase> leased = holding ? database.LeaseMore() : database.Lease();
  if (!leased) return -1;
  slotConnections[bare] = std::make_unique<ApplicationDatabaseRef>(std::move(leased));
  return bare;
}

void PullChangeSetSpecification::ReleaseIdleSlots() {
  // Slots with a pending query are always kept. A slot holding only active-set tables is kept
  // unless the pool is awaited; then it is kept only if no slot before it was kept.
  const bool awaited = connection.Database().pool.Awaited();
  std::size_t kept = 0;
  for (std::size_t slot = 0; slot < slotConnections.size(); ++slot) {
    if (!slotConnections[slot]) continue;
    const bool pending = slotEntry[slot] != -1;
    const bool tables = !slotActiveSets[slot].empty();
    if (pending || (tables && (!awaited || kept == 0))) {
      ++kept;
      continue;
    }
    ReleaseSlot(static_cast<int>(slot), false);
  }
}

template <typename Task>
void PullChangeSetSpecification::Queue(WorkList& list, int i, int& outstanding, Task task) {
  IdentifierCardinality& entry = list.entries[i];
  // Marked before it is queued, so the next selection passes the entry over until Collect clears
  // the flag.
  StateOf(entry).fetch_or(kScheduled);
  // The context carries the slot, which Collect maps back to the entry through slotEntry.
  pool->enqueue(TaskContext{this, entry.slot}, std::move(task));
  ++outstanding;
}

void PullChangeSetSpecification::SelectElementSetsForRetrieval(kob::ChangeSet& changeSet,
                                                               int& outstanding,
                                                               kobdb::AnswerRoom& room) {
  const kob::WireBytes& wire = room.Wire();
  // Entries holding a row from the previous call go first, so a started read is carried on before
  // new ones begin.
  for (const bool heldFirst : {true, false}) {
    for (std::size_t i = 0; i < elementSets.entries.size(); ++i) {
      IdentifierCardinality& entry = elementSets.entries[i];
      if (StateOf(entry).load() & (kScheduled | kFinished | kFailed)) continue;
      if (elementSets.held[i].held != heldFirst) continue;
      // Once the room has refused, no further entry is tried this pass.
      if (room.Refused()) return;
      // The records of an element set: its labels, and its membership.
      const SetIdentifier& space = *connection.ElementSpaces().at(entry.identifier);
      kob::ElementValues labels;
      labels.elementSpace = space.name;
      kob::IdentifierValues membership;
      membership.id = Describe(space);
      // Room is reserved for both empty records. The task then fills them and takes room for their
      // contents.
      if (!Admit(elementSets, static_cast<int>(i), wire.Element(labels) + wire.Element(membership),
                 room))
        return;
      LOG4CXX_TRACE(Logger(), L"Collecting changes for element space "
                                  << Common::logText(entry.identifier) << L" in changeset "
                                  << Common::logText(id));
      // These pointers into changeSet stay valid because GetNextChanges reserved the capacity.
      kob::ElementValues* elements = &changeSet.elements.emplace_back(std::move(labels));
      kob::IdentifierValues* values = &changeSet.values.emplace_back(std::move(membership));
      const int index = static_cast<int>(i);
      kobdb::AnswerRoom* taken = &room;
      Queue(elementSets, index, outstanding, [this, index, elements, values, taken] {
        return RetrieveElementValues(index, elements, values, taken);
      });
    }
  }
}

void PullChangeSetSpecification::SelectIdentifiersForRetrieval(kob::ChangeSet& changeSet,
                                                               int& outstanding,
                                                               kobdb::AnswerRoom& room) {
  const kob::WireBytes& wire = room.Wire();
  // Entries with a held row have started: they are of the current order.
  for (const bool heldFirst : {true, false}) {
    for (std::size_t i = 0; i < identifierList.entries.size(); ++i) {
      IdentifierCardinality& entry = identifierList.entries[i];
      const int state = StateOf(entry).load();
      if (state & (kScheduled | kFinished | kFailed)) continue;
      if (identifierList.held[i].held != heldFirst) continue;
      // A lower order starts only when every started identifier of the
      // higher orders has finished.
      if (identifiersInProgress > 0 && entry.order < currentOrder) return;
      if (room.Refused()) return;
      kob::IdentifierValues record;
      record.id = Describe(*connection.Identifiers().at(entry.identifier));
      if (!Admit(identifierList, static_cast<int>(i), wire.Element(record), room)) return;
      // Counted once per identifier, not again when it resumes in a later change set with kStarted
      // already set.
      if (!(state & kStarted)) ++identifiersInProgress;
      StateOf(entry).fetch_or(kStarted);
      currentOrder = entry.order;
      LOG4CXX_TRACE(Logger(), L"Collecting changes for order "
                                  << entry.order << L" identifier "
                                  << Common::logText(entry.identifier) << L" in changeset "
                                  << Common::logText(id));
      kob::IdentifierValues* values = &changeSet.values.emplace_back(std::move(record));
      const int index = static_cast<int>(i);
      kobdb::AnswerRoom* taken = &room;
      Queue(identifierList, index, outstanding, [this, index, values, taken] {
        return RetrieveIdentifierValues(index, values, taken);
      });
    }
  }
}

void PullChangeSetSpecification::Collect(WorkList& list, int& outstanding, int& total,
                                         const kobdb::AnswerRoom& room) {
  while (outstanding > 0) {
    RetrievalPool::Task task = pool->TakeCompleted(this);
    --outstanding;
    const int slot = task.context.index;
    // The slot still names its entry here, because it is freed only below.
    const int index = slotEntry[slot];
    IdentifierCardinality& entry = list.entries[index];
    int rows = 0;
    bool failed = true;
    const int failureCode =
        list.elementSets ? kob::error::kLabelsUnreadable : kob::error::kValuesUnreadable;
    try {
      rows = task.result.get();
      failed = false;
    } catch (const ZUVI::UserException& e) {
      RecordError(list, entry.identifier, e.getErrorCode(), e.whatW());
    } catch (...) {
      RecordError(list, entry.identifier, failureCode, CurrentExceptionText());
    }
    // A full portion, or a row held back, means the query has more rows.
    if (!failed && (rows >= kPortion || list.held[index].held)) {
      // More to come: the entry keeps its slot and its pending query.
      StateOf(entry).fetch_and(~kScheduled);
    } else {
      entry.slot = -1;
      slotEntry[slot] = -1;
      // Store replaces every flag, so a finished or failed entry is never selected again.
      StateOf(entry).store(failed ? kFailed : kFinished);
      if (!failed) ++list.finished;
      // The slot keeps its connection for the next entry and the look at
      // the branch; a failed entry's connection is in no known state.
      if (failed) ReleaseSlot(slot, true);
      // A finished or failed identifier lowers the count of those in progress, which lets lower
      // orders start once it reaches 0.
      if (!list.elementSets) --identifiersInProgress;
    }
    total += rows;
    // After one result with work left and room to spare, this returns so the caller can select
    // more. Otherwise it keeps collecting until nothing is outstanding.
    if (!list.AllFinished() && !Full(total, room)) return;
  }
}

void PullChangeSetSpecification::Drain(int& outstanding) {
  for (; outstanding > 0; --outstanding) {
    try {
      // Results are dropped: the error that started the drain is the one reported.
      pool->TakeCompleted(this);
    } catch (...) {
      // Only a stopped pool without a task of ours left: every one has run.
      outstanding = 0;
      return;
    }
  }
}

void PullChangeSetSpecification::RecordError(const WorkList& list, const std::wstring& name,
                                             int code, const std::wstring& message) {
  // The text names the list kind, the entry, and the code in brackets, then the message, one line
  // per failure.
  errors.push_back((list.elementSets ? L"Element set " : L"Identifier ") + name + L" [" +
                   std::to_wstring(code) + L"]: " + message);
}

std::shared_ptr<ApplicationDatabase> PullChangeSetSpecification::SlotConnection(int slot) {
  return slotConnections[slot]->Get();
}

void PullChangeSetSpecification::ReleaseSlot(int slot, bool discard) {
  std::unique_ptr<ApplicationDatabaseRef>& held = slotConnections[slot];
  // Moved out and cleared, so the slot records no tables whichever way the release goes.
  std::vector<std::wstring> made = std::move(slotActiveSets[slot]);
  slotActiveSets[slot].clear();
  // A slot without a connection holds no tables to drop.
  if (!held) return;
  if (!discard) {
    // The tables go with the connection when it is discarded; a pooled one
    // must not keep them.
    Common::logFailures(
        [&] {
          for (const std::wstring& name : made) {
            SetIdentifier& space = *connection.ElementSpaces().at(name);
            Binding bound(space, held->Get());
            // The first failed drop stops the loop and marks the connection for discarding; the
            // remaining tables go with it.
            if (!space.DropActiveBranchSetTable(n)) {
              LOG4CXX_WARN(
                  Logger(),
                  L"Cannot drop the active-set table of element space "
                      << Common::logText(name) << L" of changeset " << Common::logText(id) << L": "
                      << Common::logText((*held)->getErrorMessage(), Common::kLogMessageLimit));
              discard = true;
              return;
            }
          }
        },
        [&](const char*) {
          LOG4CXX_WARN(Logger(),
                       L"Cannot drop the active-set tables of changeset "
                           << Common::logText(id) << L": "
                           << Common::logText(CurrentExceptionText(), Common::kLogMessageLimit));
          discard = true;
        });
  }
  if (discard) held->Discard();
  held.reset();
}

// --- The tasks ------------------------------------------------------------------------

int PullChangeSetSpecification::RetrieveElementValues(int index, kob::ElementValues* elements,
                                                      kob::IdentifierValues* values,
                                                      kobdb::AnswerRoom* room) {
  IdentifierCardinality& entry = elementSets.entries[index];
  SetIdentifier& space = *connection.ElementSpaces().at(entry.identifier);
  const std::shared_ptr<ApplicationDatabase> db = SlotConnection(entry.slot);
  // Only an entry's first call (before kPrepared) checks the creation and makes its active set.
  // Later calls only fetch from the prepared query.
  if (!(StateOf(entry).load() & kPrepared)) {
    RequireCreation(*db, kob::error::kLabelsUnreadable);
    ProvideActiveSets(entry.slot, db, {entry.identifier});
  }
  Binding bound(space, db);
  if (!(StateOf(entry).load() & kPrepared)) {
    if (!space.PrepareLabelRetrieval(range.branch, range.revLow, range.revHigh, snapshot,
                                     skipInactive, n))
      throw ZUVI::UserException(
          kob::error::kLabelsUnreadable,
          applicationdb::DatabaseFailureMessage(*db, ReadingLabels(space)).c_str(), true);
    StateOf(entry).fetch_or(kPrepared);
  }
  // Rows are appended to the records, room is taken per row, and a row that does not fit stays in
  // held[index] for Admit to charge next call.
  const int rows =
      space.FetchLabels(elements->elementNumbers, elements->elementLabels, values->tuples,
                        values->intValues, values->revision, room, &elementSets.held[index]);
  // A negative count is a failed read.
  if (rows < 0)
    throw ZUVI::UserException(
        kob::error::kLabelsUnreadable,
        applicationdb::DatabaseFailureMessage(*db, ReadingLabels(space)).c_str(), true);
  return rows;
}

int PullChangeSetSpecification::RetrieveIdentifierValues(int index, kob::IdentifierValues* values,
                                                         kobdb::AnswerRoom* room) {
  IdentifierCardinality& entry = identifierList.entries[index];
  MultiDimensionalIdentifier& object = *connection.Identifiers().at(entry.identifier);
  const std::shared_ptr<ApplicationDatabase> db = SlotConnection(entry.slot);
  if (!(StateOf(entry).load() & kPrepared)) RequireCreation(*db, kob::error::kValuesUnreadable);
  // Active-set tables are needed only when revisions were chosen, that is, for a snapshot that
  // leaves out inactive elements.
  if (!(StateOf(entry).load() & kPrepared) && !activeSetRevisions.empty()) {
    // The element spaces its query joins.
    std::vector<std::wstring> spaces;
    for (const IndexDomain& index : object.indices)
      if (!index.isInteger) spaces.push_back(index.elementSpace);
    if (!object.elementRange.name.empty() && !object.elementRange.isInteger)
      spaces.push_back(object.elementRange.elementSpace);
    ProvideActiveSets(entry.slot, db, spaces);
  }
  Binding bound(object, db);
  if (!(StateOf(entry).load() & kPrepared)) {
    if (!object.PrepareDataRetrieval(range.branch, range.revLow, range.revHigh, snapshot,
                                     skipInactive, n))
      throw ZUVI::UserException(
          kob::error::kValuesUnreadable,
          applicationdb::DatabaseFailureMessage(*db, ReadingValues(object)).c_str(), true);
    StateOf(entry).fetch_or(kPrepared);
  }
  // Like FetchLabels, this appends to the record, takes room, and may hold back one row in
  // held[index].
  const int rows =
      object.FetchData(values->tuples, values->intValues, values->doubleValues,
                       values->stringValues, values->revision, room, &identifierList.held[index]);
  if (rows < 0)
    throw ZUVI::UserException(
        kob::error::kValuesUnreadable,
        applicationdb::DatabaseFailureMessage(*db, ReadingValues(object)).c_str(), true);
  return rows;
}
