// ApplicationDatabase: folding the history of a branch, from its head row up
// to a chosen revision R, into R, which then holds the data committed on a
// snapshot branch.
//
// The current row of a tuple is the one with the highest id among the
// revisions a branch sees, so the snapshot's rows, which were written last,
// must move to ids that the removed rows left free: above the rows of the
// same tuple that any branch seeing R reads beneath R (master's revision 2,
// or the revisions a branch made from R or later sees on the branches the
// target was made from) and below the rows of the revisions that such a
// branch reads after R. Every table is planned before anything changes;
// where no choice of free ids keeps that order the operation refuses.
#include <algorithm>
#include <climits>
#include <map>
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

// Which side of R a revision's rows must stay on, as the planning query
// reports it; snapshot rows are reported as a side of their own.
constexpr int kBeneath = 0;
constexpr int kAfter = 1;
constexpr int kSnapshot = 2;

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

// One snapshot row and the open interval of ids it may move to.
struct Placement {
  int id = 0;
  int above = 0;
  int below = INT_MAX;
};

// What happens to one data table.
struct TablePlan {
  std::wstring table;                      // the name catmap holds
  std::vector<std::wstring> indexColumns;  // in index order
  std::wstring valueColumn;
  std::vector<std::pair<int, int>> moves;  // (snapshot row id, new id), by snapshot row id
};

// The index and value columns of a data table, as its definition in
// revdatadef names them.
void ReadColumns(ApplicationDatabase& db, TablePlan& plan) {
  const std::wstring revdatadef = db.QualifiedTableName(L"revdatadef");
  Execute(db,
          L"select d.idx, d.columnname from " + revdatadef + L" d join " + revdatadef +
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
  }
}

// The snapshot rows of the table, each with the ids it must stay between:
// the rows of the same tuple that `seen` (revision id, side) puts beneath R
// and after it. The rows come sorted by tuple and are grouped as they
// stream by.
std::vector<Placement> ReadPlacements(ApplicationDatabase& db, const TablePlan& plan,
                                      const std::wstring& seen) {
  std::wstring tuple;
  for (const auto& column : plan.indexColumns) tuple += L", l." + db.QuoteName(column, 1);
  std::wstring text = L"select l.id, v.side" + tuple + L" from " +
                      db.QualifiedTableName(plan.table) + L" l join (" + seen +
                      L") v on l.revid = v.id";
  if (!tuple.empty()) text += L" order by " + tuple.substr(2);
  Execute(db, text, {}, dbkit::ResultMode::Streamed);
  dbkit::Command& command = *db.GetCommand();

  const std::size_t k = plan.indexColumns.size();
  std::vector<Placement> placements;
  std::vector<int> group(k), row(k);
  std::size_t groupStart = 0;
  int above = 0, below = INT_MAX;
  bool any = false;
  auto closeGroup = [&] {
    for (std::size_t i = groupStart; i < placements.size(); ++i) {
      placements[i].above = above;
      placements[i].below = below;
    }
  };
  while (command.fetchNext()) {
    for (std::size_t j = 0; j < k; ++j) row[j] = command.field(static_cast<int>(j) + 3).asInt();
    if (!any || row != group) {
      if (any) closeGroup();
      group = row;
      groupStart = placements.size();
      above = 0;
      below = INT_MAX;
      any = true;
    }
    const int id = command.field(1).asInt();
    switch (command.field(2).asInt()) {
      case kBeneath: above = std::max(above, id); break;
      case kAfter: below = std::min(below, id); break;
      default: placements.push_back({id, 0, INT_MAX});
    }
  }
  if (any) closeGroup();
  return placements;
}

// The gaps among the ids of the rows that stay (every row but those of the
// replaced revisions), below the largest of them.
FreeIds ReadFreeIds(ApplicationDatabase& db, const TablePlan& plan,
                    const std::unordered_set<int>& replaced) {
  Execute(db, L"select id, revid from " + db.QualifiedTableName(plan.table) + L" order by id", {},
          dbkit::ResultMode::Streamed);
  dbkit::Command& command = *db.GetCommand();
  FreeIds free;
  int previous = 0;
  while (command.fetchNext()) {
    if (replaced.count(command.field(2).asInt()) != 0) continue;
    const int id = command.field(1).asInt();
    if (id > previous + 1) free.AddGap(previous + 1, id - 1);
    previous = id;
  }
  return free;
}

// Gives each snapshot row the lowest free id inside its interval, taking the
// rows with the lowest upper bound first: when any choice of free ids keeps
// every row inside its interval, this one does. Rows without bounds take
// the free ids from the lowest upward, in the order of their ids. False
// when a row finds no id.
bool Place(std::vector<Placement>& placements, FreeIds& free,
           std::vector<std::pair<int, int>>& moves) {
  std::sort(placements.begin(), placements.end(), [](const Placement& a, const Placement& b) {
    return a.below != b.below ? a.below < b.below : a.id < b.id;
  });
  for (const Placement& p : placements) {
    const int to = free.Take(p.above, p.below);
    if (to == 0) return false;
    moves.emplace_back(p.id, to);
  }
  std::sort(moves.begin(), moves.end());
  return true;
}

// Removes the replaced rows of the table and gives the snapshot rows R as
// their revision and the ids the plan chose.
void MoveSnapshotRows(ApplicationDatabase& db, const TablePlan& plan, int revision,
                      const std::wstring& replaced, const std::wstring& snapshot) {
  const std::wstring T = db.QualifiedTableName(plan.table);
  const std::wstring R = Decimal(revision);
  Execute(db, L"delete from " + T + L" where revid in " + replaced);
  if (db.GetClient() != dbkit::SQLServerClient) {
    Execute(db, L"update " + T + L" set revid = " + R + L" where revid in " + snapshot);
    if (plan.moves.empty()) return;
    // No new id names a row, so no step collides with another row.
    kobdb::Prepare(db, L"update " + T + L" set id = :1 where id = :2");
    for (const auto& [from, to] : plan.moves) ExecuteAgain(db, {to, from});
    return;
  }
  // SQL Server cannot update an identity column: the rows are copied to
  // their new ids with R as their revision, and the originals removed.
  if (!plan.moves.empty()) {
    std::wstring columns;
    for (const auto& column : plan.indexColumns) columns += L", " + db.QuoteName(column, 1);
    columns += L", " + db.QuoteName(plan.valueColumn, 1);
    kobdb::IdentityInsertOn identityInsert(db, plan.table);
    kobdb::Prepare(db, L"insert into " + T + L" (id, revid" + columns + L") select :1, " + R +
                           columns + L" from " + T + L" where id = :2");
    for (const auto& [from, to] : plan.moves) ExecuteAgain(db, {to, from});
    identityInsert.Restore();
  }
  Execute(db, L"delete from " + T + L" where revid in " + snapshot);
}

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

    // The revisions whose rows a branch that sees R afterwards reads beneath
    // R or after it. Those branches are the target and every branch made
    // from R or a later revision of it; the others see R through a segment
    // on the target. Beneath R: what they see on the branches the target
    // was made from (all of them have lower ids), and master's revision 2,
    // which the target alone keeps seeing. After R: the target's later
    // revisions and the branches made after R (all of them have higher
    // ids). Then the snapshot's revisions, as a side of their own.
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
    if (branch != kobdb::kMasterBranch)
      seen +=
          L" union select id, " + Decimal(kBeneath) + L" from " + rev + L" where id = " + master;
    seen +=
        L" union select id, " + Decimal(kSnapshot) + L" from " + rev + L" where branchid = " + S;

    // Plan every table before the first change.
    std::vector<TablePlan> plans;
    for (const auto& table : tables) {
      TablePlan plan;
      plan.table = table;
      ReadColumns(*this, plan);
      std::vector<Placement> placements = ReadPlacements(*this, plan, seen);
      if (!placements.empty()) {
        FreeIds free = ReadFreeIds(*this, plan, replacedSet);
        const long long n = static_cast<long long>(placements.size());
        if (free.Count() < n) {
          const std::wstring text =
              L"Unexpected shortage of deleted records for renumbering of table " + table +
              L" (expected " + Decimal(n) + L", found " + Decimal(free.Count()) + L")";
          return setErrorMessage(text.c_str());
        }
        if (!Place(placements, free, plan.moves)) {
          const std::wstring text =
              L"Cannot replace branch range: no free row ids of table " + table +
              L" keep the snapshot rows above the rows that branches seeing revision " + R +
              L" read beneath it and below those they read after it, so older values "
              L"would win";
          return setErrorMessage(text.c_str());
        }
      }
      plans.push_back(std::move(plan));
    }

    for (const auto& plan : plans) MoveSnapshotRows(*this, plan, revision, replaced, snapshot);

    // Labels introduced by removed revisions, or first added on the snapshot
    // branch, count as introduced by R.
    for (const auto& space : LabelledElementSpaces())
      Execute(*this, L"update " + QualifiedTableName(TruncateName(L"ns_" + space)) +
                         L" set revid = " + R + L" where revid in " + replaced + L" or revid in " +
                         snapshot);

    const std::wstring revdatamap = QualifiedTableName(L"revdatamap");
    Execute(*this, L"delete from " + revdatamap + L" where revid in " + replaced);
    Execute(*this, L"update " + revdatamap + L" set revid = " + R + L" where revid in " + snapshot);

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
