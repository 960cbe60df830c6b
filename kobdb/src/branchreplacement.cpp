// ApplicationDatabase: folding the history of a branch, from its head row up
// to a chosen revision R, into R, which then holds the data committed on a
// snapshot branch over what the branch held at R.
//
// What R holds afterwards, per tuple of each data table: the latest row the
// snapshot branch wrote, and where it wrote none, the row the branch read at
// R. So a snapshot that leaves inactive data out (or any other part of the
// state) takes nothing from any branch's reads: a branch made from R or later
// reads, at every revision, what it read before. The row the branch read is
// kept where a folded revision wrote it; where the branch read it on a
// branch it was made from, R gets a copy (none for master's revision 2,
// which the branch keeps seeing).
//
// The current row of a tuple is the one with the highest id among the
// revisions a branch sees, so each of R's rows must lie above the rows of
// the same tuple that a branch seeing R reads beneath R (master's revision
// 2, or what a branch made from R or later sees on the branches the target
// was made from) and below the rows that such a branch reads after R. A
// snapshot row takes the lowest free id there (ids the folded revisions
// left), or else keeps its own where that lies there; a row R keeps stays
// where it is; a copy takes a free id there. Where none of that is possible,
// R's row and then every row of the tuple read after R are written again,
// in their order, above every id in use. Every table is planned before the
// first change; the refusals all come before it.
#include <algorithm>
#include <climits>
#include <map>
#include <set>
#include <unordered_set>

#include "kobdb/applicationdatabase.h"
#include "kobdb/historymodel.h"
#include "statement.h"

using kobdb::Execute;
using kobdb::ExecuteAgain;
using kobdb::StoreError;

namespace {

std::wstring Decimal(long long n) { return std::to_wstring(n); }

// "(a,b,c)" for an in-list.
std::wstring InList(const std::vector<int>& ids) {
  std::wstring list = L"(";
  for (std::size_t k = 0; k < ids.size(); ++k) list += (k == 0 ? L"" : L",") + Decimal(ids[k]);
  return list + L")";
}

// How a revision's rows matter to R, as the planning query reports it (a
// revision may come with more than one).
constexpr int kBeneath = 0;    // read beneath R by a branch that sees R
constexpr int kAfter = 1;      // read after R by a branch that sees R
constexpr int kSnapshot = 2;   // written on the snapshot branch
constexpr int kFolded = 3;     // a revision of the range: the branch read it at R
constexpr int kInherited = 4;  // on a branch the target was made from: read at R

// The free row ids of a data table: the gaps below its largest id in use,
// kept as ranges (a deletion may free millions of ids).
class FreeIds {
 public:
  void AddGap(int first, int last) {
    ranges_[first] = last;
    count_ += static_cast<long long>(last) - first + 1;
  }
  long long Count() const { return count_; }

  // Takes the smallest free id above `above` and below `below`; 0 when
  // there is none.
  int Take(int above, int below) {
    const int want = above + 1;
    auto it = ranges_.upper_bound(want);
    if (it != ranges_.begin() && std::prev(it)->second >= want) --it;
    if (it == ranges_.end()) return 0;
    const int id = std::max(it->first, want);
    if (id >= below) return 0;
    const int first = it->first, last = it->second;
    ranges_.erase(it);
    if (first < id) ranges_[first] = id - 1;
    if (id < last) ranges_[id + 1] = last;
    --count_;
    return id;
  }

 private:
  std::map<int, int> ranges_;  // first id -> last id, inclusive
  long long count_ = 0;
};

// A data row: its id and its revision.
struct RowRef {
  int id = 0;
  int revid = 0;
  bool operator<(const RowRef& other) const { return id < other.id; }
};

// R's row of one tuple: where it comes from and the open interval of ids it
// must lie in.
struct Entry {
  enum Kind {
    kMove,  // a snapshot row, which becomes R's
    kKeep,  // a row of a folded revision that the branch read at R
    kCopy,  // a row the branch read at R on a branch it was made from
  };
  Kind kind = kMove;
  int source = 0;
  int above = 0;
  int below = INT_MAX;
  std::vector<RowRef> after;  // the tuple's rows read after R, ascending
  bool Inside(int id) const { return id > above && id < below; }
};

// What happens to one data table.
struct TablePlan {
  std::wstring table;                      // the name catmap holds
  std::wstring identifier;                 // whose table it is, as revdatamap names it
  std::vector<std::wstring> indexColumns;  // in index order
  std::wstring valueColumn;
  std::vector<Entry> entries;               // one per tuple R holds
  std::vector<int> superseded;              // snapshot rows a later one of their tuple hides
  std::vector<int> kept;                    // folded rows that become R's (stay in use)
  std::vector<std::pair<int, int>> moves;   // (row, new id) of R's rows
  std::vector<std::pair<int, int>> copies;  // (row copied, id of the copy)
  std::vector<std::size_t> lifts;           // entries written again above every id in use
};

// The identifier, index and value columns of a data table, as its definition
// in revdatadef names them.
void ReadColumns(ApplicationDatabase& db, TablePlan& plan) {
  const std::wstring revdatadef = db.QualifiedTableName(L"revdatadef");
  Execute(db,
          L"select d.idx, d.columnname, v.identifier from " + revdatadef + L" d join " +
              revdatadef +
              L" v on v.revid = d.revid and v.identifier = d.identifier where v.name = :1 and "
              L"v.idx <= 0"
              L" order by d.idx",
          {plan.table});
  dbkit::Command& command = *db.GetCommand();
  while (command.fetchNext()) {
    if (command.field(1).asInt() >= 1)
      plan.indexColumns.push_back(command.field(2).asText());
    else
      plan.valueColumn = command.field(2).asText();
    plan.identifier = command.field(3).asText();
  }
}

// R's row of every tuple of the table, with the ids it must stay between,
// from the rows of the revisions `seen` reports (revision id, how it
// matters). The rows come sorted by tuple and id, and are grouped as they
// stream by.
// `keepsRevision2`: the branch goes on seeing master's revision 2.
void ReadEntries(ApplicationDatabase& db, TablePlan& plan, const std::wstring& seen,
                 bool keepsRevision2) {
  std::wstring tuple;
  for (const auto& column : plan.indexColumns) tuple += L", l." + db.QuoteName(column, 1);
  std::wstring text = L"select l.id, v.side, l.revid" + tuple + L" from " +
                      db.QualifiedTableName(plan.table) + L" l join (" + seen +
                      L") v on l.revid = v.id";
  text += L" order by " + (tuple.empty() ? L"" : tuple.substr(2) + L", ") + L"l.id";
  Execute(db, text, {}, dbkit::ResultMode::Streamed);
  dbkit::Command& command = *db.GetCommand();

  const std::size_t k = plan.indexColumns.size();
  std::vector<int> group(k), row(k);
  bool any = false;
  // The group's rows by what they are.
  int above = 0, below = INT_MAX, snapshot = 0;
  RowRef read;  // the row the branch read at R (the highest id of the range and inherited)
  int readSide = -1;
  std::set<RowRef> after;
  auto closeGroup = [&] {
    Entry entry;
    if (snapshot != 0) {
      entry.kind = Entry::kMove;
      entry.source = snapshot;
    } else if (readSide == kFolded) {
      entry.kind = Entry::kKeep;
      entry.source = read.id;
      plan.kept.push_back(read.id);
    } else if (readSide == kInherited && !(keepsRevision2 && read.revid == kobdb::kMasterBranch)) {
      entry.kind = Entry::kCopy;
      entry.source = read.id;
    } else {
      return;  // R holds nothing of the tuple
    }
    entry.above = above;
    entry.below = below;
    entry.after.assign(after.begin(), after.end());
    plan.entries.push_back(std::move(entry));
  };
  while (command.fetchNext()) {
    for (std::size_t j = 0; j < k; ++j) row[j] = command.field(static_cast<int>(j) + 4).asInt();
    if (!any || row != group) {
      if (any) closeGroup();
      group = row;
      above = 0;
      below = INT_MAX;
      snapshot = 0;
      read = RowRef{};
      readSide = -1;
      after.clear();
      any = true;
    }
    const RowRef current{command.field(1).asInt(), command.field(3).asInt()};
    switch (const int side = command.field(2).asInt()) {
      case kBeneath: above = std::max(above, current.id); break;
      case kAfter:
        below = std::min(below, current.id);
        after.insert(current);
        break;
      case kSnapshot:
        // Rows come by ascending id within a tuple: the last one wins.
        if (snapshot != 0) plan.superseded.push_back(snapshot);
        snapshot = current.id;
        break;
      default:
        if (current.id > read.id) {
          read = current;
          readSide = side;
        }
    }
  }
  if (any) closeGroup();
}

// The gaps among the ids of the rows that stay (every row but those of the
// replaced revisions, except the ones R keeps, and the superseded snapshot
// rows), below the largest of them.
FreeIds ReadFreeIds(ApplicationDatabase& db, const TablePlan& plan,
                    const std::unordered_set<int>& replaced) {
  const std::unordered_set<int> kept(plan.kept.begin(), plan.kept.end());
  const std::unordered_set<int> superseded(plan.superseded.begin(), plan.superseded.end());
  Execute(db, L"select id, revid from " + db.QualifiedTableName(plan.table) + L" order by id", {},
          dbkit::ResultMode::Streamed);
  dbkit::Command& command = *db.GetCommand();
  FreeIds free;
  int previous = 0;
  while (command.fetchNext()) {
    const int id = command.field(1).asInt();
    if ((replaced.count(command.field(2).asInt()) != 0 && kept.count(id) == 0) ||
        superseded.count(id) != 0)
      continue;
    if (id > previous + 1) free.AddGap(previous + 1, id - 1);
    previous = id;
  }
  return free;
}

// Chooses where each of R's rows goes. Rows R keeps inside their interval
// stay; the others take the lowest free id inside theirs, those with the
// lowest upper bound first (when free ids can hold them all, this order
// finds the ids); a snapshot row that finds none keeps its own id where
// that lies inside; the rest are written again above every id in use.
void Place(TablePlan& plan, FreeIds free) {
  std::vector<std::size_t> waiting;
  for (std::size_t k = 0; k < plan.entries.size(); ++k) {
    const Entry& entry = plan.entries[k];
    if (entry.kind != Entry::kKeep || !entry.Inside(entry.source)) waiting.push_back(k);
  }
  std::sort(waiting.begin(), waiting.end(), [&plan](std::size_t a, std::size_t b) {
    const Entry &x = plan.entries[a], &y = plan.entries[b];
    return x.below != y.below ? x.below < y.below : x.source < y.source;
  });
  for (const std::size_t k : waiting) {
    const Entry& entry = plan.entries[k];
    const int to = free.Take(entry.above, entry.below);
    if (to != 0)
      (entry.kind == Entry::kCopy ? plan.copies : plan.moves).emplace_back(entry.source, to);
    else if (entry.kind != Entry::kMove || !entry.Inside(entry.source))
      plan.lifts.push_back(k);
  }
  std::sort(plan.moves.begin(), plan.moves.end());
}

// The index and value columns of the table, each preceded by ", ".
std::wstring DataColumns(ApplicationDatabase& db, const TablePlan& plan) {
  std::wstring columns;
  for (const auto& column : plan.indexColumns) columns += L", " + db.QuoteName(column, 1);
  return columns + L", " + db.QuoteName(plan.valueColumn, 1);
}

// Writes row `id` again with revision `revid` above every id in use and
// removes it. While the copy is made the row lies on `parking`, a revision
// that holds no row of the table, so that the copy repeats no (revision,
// tuple) of another row.
void WriteAgainOnTop(ApplicationDatabase& db, const TablePlan& plan, int id, int revid,
                     int parking) {
  const std::wstring T = db.QualifiedTableName(plan.table);
  const std::wstring columns = DataColumns(db, plan);
  Execute(db, L"update " + T + L" set revid = " + Decimal(parking) + L" where id = " + Decimal(id));
  Execute(db, L"insert into " + T + L" (revid" + columns + L") select " + Decimal(revid) + columns +
                  L" from " + T + L" where id = " + Decimal(id));
  Execute(db, L"delete from " + T + L" where id = " + Decimal(id));
}

// Runs `text` prepared once, for each value of `ids` bound to :1.
void ForEachId(ApplicationDatabase& db, const std::wstring& text, const std::vector<int>& ids) {
  if (ids.empty()) return;
  kobdb::Prepare(db, text);
  for (const int id : ids) ExecuteAgain(db, {id});
}

// Carries out the plan of one table: removes the replaced rows, gives R its
// rows at the chosen ids, and writes lifted tuples again on top.
// `branch` is the target's head row, which holds no row once the replaced
// ones are gone.
void Apply(ApplicationDatabase& db, const TablePlan& plan, int branch, int revision,
           int snapshotBranch, const std::wstring& replaced, const std::wstring& snapshot) {
  const std::wstring T = db.QualifiedTableName(plan.table);
  const std::wstring R = Decimal(revision);
  ForEachId(db, L"delete from " + T + L" where id = :1", plan.superseded);
  // The rows R keeps join the snapshot's, on its head row (which can hold
  // no row of their tuples: their tuples have no snapshot row).
  ForEachId(db, L"update " + T + L" set revid = " + Decimal(snapshotBranch) + L" where id = :1",
            plan.kept);
  Execute(db, L"delete from " + T + L" where revid in " + replaced);
  const std::wstring columns = DataColumns(db, plan);
  if (kobdb::DialectOf(db).idsUpdatable) {
    Execute(db, L"update " + T + L" set revid = " + R + L" where revid in " + snapshot);
    if (!plan.moves.empty()) {
      // No new id names a row, so no step collides with another row.
      kobdb::Prepare(db, L"update " + T + L" set id = :1 where id = :2");
      for (const auto& [from, to] : plan.moves) ExecuteAgain(db, {to, from});
    }
  } else {
    // An identity column that cannot be updated (SQL Server): the rows are
    // copied to their new ids with R as their revision, and the originals
    // removed.
    if (!plan.moves.empty()) {
      kobdb::IdentityInsertOn identityInsert(db, plan.table);
      kobdb::Prepare(db, L"insert into " + T + L" (id, revid" + columns + L") select :1, " + R +
                             columns + L" from " + T + L" where id = :2");
      for (const auto& [from, to] : plan.moves) ExecuteAgain(db, {to, from});
      identityInsert.Restore();
      std::vector<int> originals;
      for (const auto& move : plan.moves) originals.push_back(move.first);
      ForEachId(db, L"delete from " + T + L" where id = :1", originals);
    }
    Execute(db, L"update " + T + L" set revid = " + R + L" where revid in " + snapshot);
  }
  if (!plan.copies.empty()) {
    // Ids as literals: a marker in a select list has no type on PostgreSQL.
    kobdb::IdentityInsertOn identityInsert(db, plan.table);
    for (const auto& [from, to] : plan.copies)
      Execute(db, L"insert into " + T + L" (id, revid" + columns + L") select " + Decimal(to) +
                      L", " + R + columns + L" from " + T + L" where id = " + Decimal(from));
    identityInsert.Restore();
  }
  for (const std::size_t k : plan.lifts) {
    const Entry& entry = plan.entries[k];
    if (entry.kind == Entry::kCopy)
      Execute(db, L"insert into " + T + L" (revid" + columns + L") select " + R + columns +
                      L" from " + T + L" where id = " + Decimal(entry.source));
    else
      WriteAgainOnTop(db, plan, entry.source, revision, branch);
    for (const RowRef& row : entry.after) WriteAgainOnTop(db, plan, row.id, row.revid, branch);
  }
}

// One row of revdatamap for R.
struct ChangeCount {
  int card = 0;
  int elementSet = 0;
  bool rows = false;  // R holds rows of the identifier
};

}  // namespace

int ApplicationDatabase::ReplaceBranchRangeWithSnapshot(int branch, int revision,
                                                        int snapshotBranch) {
  const std::wstring A = Decimal(branch), R = Decimal(revision), S = Decimal(snapshotBranch);
  try {
    const std::wstring rev = QualifiedTableName(L"rev");
    const std::wstring map = QualifiedTableName(L"revbranchmap");

    if (kobdb::LastInt(*this, L"select branchid from " + rev + L" where id = " + R) != branch)
      return setErrorMessage(L"Revision to replace by snapshot is not located on given branch");
    if (revision == branch)
      return setErrorMessage(
          L"Revision to replace by snapshot must follow the head row of the branch");
    if (snapshotBranch == branch)
      return setErrorMessage(
          L"Snapshot branch must differ from the branch whose range is replaced");
    if (kobdb::LastInt(*this, L"select count(*) from " + rev + L" where id = " + S +
                                  L" and branchid = " + S) == 0)
      return setErrorMessage((L"Snapshot branch " + S + L" does not exist").c_str());
    // Its rows go at the end; branches made from them would lose their base.
    if (kobdb::LastInt(*this, L"select count(*) from " + map + L" where onbranchid = " + S +
                                  L" and branchid <> " + S) != 0)
      return setErrorMessage(L"Snapshot branch must not have branches made from it");

    const std::vector<std::wstring> tables = kobdb::TextColumn(
        *this, L"select distinct tablename from " + QualifiedTableName(L"catmap"));
    // The branch itself and every branch made, directly or through others,
    // from one of its revisions after the head row and before R.
    const std::vector<int> affected = kobdb::IntColumn(
        *this, L"select distinct branchid from " + map + L" where onbranchid = " + A +
                   L" and (branchid = " + A + L" or (hi > " + A + L" and hi < " + R + L"))");
    const std::wstring affectedList = InList(affected);
    const std::wstring replacedRevisions = L"select id from " + rev + L" where branchid in " +
                                           affectedList + L" and (branchid <> " + A +
                                           L" or id <= " + R + L")";
    const std::wstring replaced = L"(" + replacedRevisions + L")";
    const std::wstring snapshot = L"(select id from " + rev + L" where branchid = " + S + L")";
    const std::vector<int> replacedIds = kobdb::IntColumn(*this, replacedRevisions);
    const std::unordered_set<int> replacedSet(replacedIds.begin(), replacedIds.end());
    // What the branch saw at R: its revisions up to R and those of the
    // branches it was made from.
    const std::wstring readAtR = L"select rev.id, case when rev.branchid = " + A + L" then " +
                                 Decimal(kFolded) + L" else " + Decimal(kInherited) +
                                 L" end as side from " + rev + L" join " + map +
                                 L" b on rev.branchid = b.onbranchid and rev.id between b.lo and "
                                 L"b.hi where b.branchid = " +
                                 A + L" and rev.id <= " + R;

    // The revisions whose rows a branch that sees R afterwards reads beneath
    // R or after it. Those branches are the target and every branch made
    // from R or a later revision of it; the others see R through a segment
    // on the target. Beneath R: what they see on the branches the target
    // was made from (all of them have lower ids), and master's revision 2,
    // which the target alone keeps seeing. After R: the target's later
    // revisions and the branches made after R (all of them have higher
    // ids). Then the snapshot's revisions, and what the target read at R.
    const std::wstring seers =
        L"(select branchid from " + map + L" where onbranchid = " + A + L" and hi >= " + R + L")";
    std::wstring seen =
        L"select rev.id, case when b.onbranchid >= " + A + L" then " + Decimal(kAfter) + L" else " +
        Decimal(kBeneath) + L" end as side from " + rev + L" join " + map +
        L" b on rev.branchid = b.onbranchid and rev.id between b.lo and b.hi where b.branchid in " +
        seers + L" and b.branchid <> " + A + L" and (b.onbranchid <> " + A + L" or rev.id > " + R +
        L") union select id, " + Decimal(kAfter) + L" from " + rev + L" where branchid = " + A +
        L" and id > " + R;
    const std::wstring master = Decimal(kobdb::kMasterBranch);
    const bool keepsRevision2 = branch != kobdb::kMasterBranch;
    if (keepsRevision2)
      seen +=
          L" union select id, " + Decimal(kBeneath) + L" from " + rev + L" where id = " + master;
    seen += L" union select id, " + Decimal(kSnapshot) + L" from " + rev + L" where branchid = " +
            S + L" union " + readAtR;

    // Plan every table before the first change.
    std::vector<TablePlan> plans;
    for (const auto& table : tables) {
      TablePlan plan;
      plan.table = table;
      ReadColumns(*this, plan);
      ReadEntries(*this, plan, seen, keepsRevision2);
      if (!plan.entries.empty()) Place(plan, ReadFreeIds(*this, plan, replacedSet));
      plans.push_back(std::move(plan));
    }

    // R's change counts: per identifier, the rows it holds (or, without
    // any, the snapshot's count), marked as label changes where the
    // snapshot's or the branch's history up to R marks them so.
    const std::wstring revdatamap = QualifiedTableName(L"revdatamap");
    std::map<std::wstring, ChangeCount> counts;
    for (const auto& plan : plans) {
      if (plan.entries.empty() || plan.identifier.empty()) continue;
      ChangeCount& count = counts[plan.identifier];
      count.card += static_cast<int>(plan.entries.size());
      count.rows = true;
    }
    Execute(*this, L"select identifier, sum(card), max(elementset), 1 from " + revdatamap +
                       L" where revid in " + snapshot +
                       L" group by identifier union select identifier, 0, max(elementset), 0 "
                       L"from " +
                       revdatamap + L" where revid in (select id from (" + readAtR +
                       L") r) group by identifier");
    {
      std::map<std::wstring, ChangeCount> read;
      dbkit::Command& command = *GetCommand();
      while (command.fetchNext()) {
        const std::wstring name = command.field(1).asText();
        const bool ofSnapshot = command.field(4).asInt() == 1;
        auto found = counts.find(name);
        if (found == counts.end() && !ofSnapshot) continue;
        ChangeCount& count = read[name];
        count.elementSet = std::max(count.elementSet, command.field(3).asInt());
        if (ofSnapshot) count.card = command.field(2).asInt();
      }
      for (const auto& [name, count] : read) {
        ChangeCount& entry = counts[name];
        entry.elementSet = std::max(entry.elementSet, count.elementSet);
        if (!entry.rows) entry.card = count.card;
      }
    }

    for (const auto& plan : plans)
      Apply(*this, plan, branch, revision, snapshotBranch, replaced, snapshot);

    // Labels introduced by removed revisions, or first added on the snapshot
    // branch, count as introduced by R.
    for (const auto& space : LabelledElementSpaces())
      Execute(*this, L"update " + QualifiedTableName(TruncateName(L"ns_" + space)) +
                         L" set revid = " + R + L" where revid in " + replaced + L" or revid in " +
                         snapshot);

    Execute(*this, L"delete from " + revdatamap + L" where revid in " + replaced +
                       L" or revid in " + snapshot);
    if (!counts.empty()) {
      kobdb::Prepare(*this, L"insert into " + revdatamap +
                                L" (revid, identifier, card, elementset) values (:1,:2,:3,:4)");
      for (const auto& [name, count] : counts)
        ExecuteAgain(*this, {revision, name, count.card, count.elementSet});
    }

    {
      // Rows of rev refer to each other; MySQL checks every row as it goes.
      kobdb::ForeignKeyChecksOff checksOff(*this);
      // No parent while the rows before R go: null names no row and never
      // repeats another row's (branchid, parentrev).
      Execute(*this, L"update " + rev + L" set parentrev = null where id = " + R);
      Execute(*this, L"delete from " + rev + L" where branchid in " + affectedList +
                         L" and (branchid <> " + A + L" or (id > " + A + L" and id < " + R + L"))");
      Execute(*this,
              L"update " + rev + L" set parentrev = " + A +
                  L", comment = 'Snapshot commit to replace previous retired commits' where id = " +
                  R);
      // The segments of every removed branch go; the branch keeps its own
      // and, unless it is master, sees master's revision 2 only.
      if (branch != kobdb::kMasterBranch) {
        Execute(*this, L"update " + rev + L" set parentbranch = " + master + L", parentrev = " +
                           master + L" where id = " + A);
        Execute(*this, L"delete from " + map + L" where branchid in " + affectedList);
        Execute(*this, L"insert into " + map + L" (branchid, onbranchid, lo, hi) values (" + A +
                           L"," + master + L"," + master + L"," + master + L"), (" + A + L"," + A +
                           L"," + A + L", " + Decimal(kobdb::kOpenSegmentEnd) + L")");
      } else {
        Execute(*this, L"delete from " + map + L" where branchid in " + affectedList +
                           L" and branchid <> " + master);
      }
      Execute(*this, L"delete from " + map + L" where branchid = " + S);
      Execute(*this, L"delete from " + rev + L" where branchid = " + S);
      checksOff.Restore();
    }
    return 1;
  } catch (const dbkit::Exception& e) {
    return StoreError(*this, e);
  }
}
