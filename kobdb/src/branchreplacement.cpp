// ApplicationDatabase: folding the history of a branch, from its head row up
// to a chosen revision R, into R, which then holds the data committed on a
// snapshot branch.
//
// The data rows of the snapshot move to R and take the lowest row ids that
// the removed rows left free, so that they stay below the rows of revisions
// written after R: the current row of a tuple is the one with the highest id
// among the revisions a branch sees. Where the free ids cannot keep that
// order the operation refuses instead of changing what a branch reads.
#include "kobdb/applicationdatabase.h"
#include "statement.h"

using kobdb::Execute;
using kobdb::ExecuteAgain;
using kobdb::StoreError;

namespace {

std::wstring Decimal(int n) { return std::to_wstring(n); }

// "(a,b,c)" for an in-list.
std::wstring InList(const std::vector<int>& ids) {
  std::wstring list = L"(";
  for (std::size_t k = 0; k < ids.size(); ++k) list += (k == 0 ? L"" : L",") + Decimal(ids[k]);
  return list + L")";
}

// Columns of a data table as its definition in revdatadef names them.
struct DataColumns {
  std::vector<std::wstring> indices;  // index columns, in index order
  std::wstring value;                 // value column
};

}  // namespace

int ApplicationDatabase::ReplaceBranchRangeWithSnapshot(int branch, int revision, int snapshotBranch) {
  const std::wstring A = Decimal(branch), R = Decimal(revision), S = Decimal(snapshotBranch);
  try {
    const std::wstring rev = QualifiedTableName(L"rev");
    const std::wstring map = QualifiedTableName(L"revbranchmap");

    if (kobdb::LastInt(*this, L"select branchid from " + rev + L" where id = " + R) != branch)
      return setErrorMessage(L"Revision to replace by snapshot is not located on given branch");
    if (revision == branch)
      return setErrorMessage(L"Revision to replace by snapshot must follow the head row of the branch");
    if (snapshotBranch == branch)
      return setErrorMessage(L"Snapshot branch must differ from the branch whose range is replaced");
    if (kobdb::LastInt(*this, L"select count(*) from " + rev + L" where id = " + S + L" and branchid = " + S) == 0)
      return setErrorMessage((L"Snapshot branch " + S + L" does not exist").c_str());
    // Its rows go at the end; branches made from them would lose their base.
    if (kobdb::LastInt(*this, L"select count(*) from " + map + L" where onbranchid = " + S + L" and branchid <> " +
                                  S) != 0)
      return setErrorMessage(L"Snapshot branch must not have branches made from it");

    const std::vector<std::wstring> tables =
        kobdb::TextColumn(*this, L"select distinct tablename from " + QualifiedTableName(L"catmap"));
    // The branch itself and every branch made, directly or through others,
    // from one of its revisions after the head row and before R.
    const std::vector<int> affected =
        kobdb::IntColumn(*this, L"select distinct branchid from " + map + L" where onbranchid = " + A +
                                    L" and (branchid = " + A + L" or (hi > " + A + L" and hi < " + R + L"))");
    const std::wstring affectedList = InList(affected);
    const std::wstring replaced = L"(select id from " + rev + L" where branchid in " + affectedList +
                                  L" and (branchid <> " + A + L" or id <= " + R + L"))";
    const std::wstring snapshot = L"(select id from " + rev + L" where branchid = " + S + L")";

    for (const auto& table : tables)
      if (!MoveSnapshotRows(table, branch, revision, replaced, snapshot)) return 0;

    // Labels introduced by removed revisions, or first added on the snapshot
    // branch, count as introduced by R.
    for (const auto& space : LabelledElementSpaces())
      Execute(*this, L"update " + QualifiedTableName(TruncateName(L"ns_" + space)) + L" set revid = " + R +
                         L" where revid in " + replaced + L" or revid in " + snapshot);

    const std::wstring revdatamap = QualifiedTableName(L"revdatamap");
    Execute(*this, L"delete from " + revdatamap + L" where revid in " + replaced);
    Execute(*this, L"update " + revdatamap + L" set revid = " + R + L" where revid in " + snapshot);

    {
      // Rows of rev refer to each other; MySQL checks every row as it goes.
      kobdb::ForeignKeyChecksOff checksOff(*this);
      // No parent while the rows before R go: null names no row and never
      // repeats another row's (branchid, parentrev).
      Execute(*this, L"update " + rev + L" set parentrev = null where id = " + R);
      Execute(*this, L"delete from " + rev + L" where branchid in " + affectedList + L" and (branchid <> " + A +
                         L" or (id > " + A + L" and id < " + R + L"))");
      Execute(*this, L"update " + rev + L" set parentrev = " + A +
                         L", comment = 'Snapshot commit to replace previous retired commits' where id = " + R);
      // The segments of every removed branch go; the branch keeps its own
      // and, unless it is master, sees master's revision 2 only.
      if (branch != 2) {
        Execute(*this, L"update " + rev + L" set parentbranch = 2, parentrev = 2 where id = " + A);
        Execute(*this, L"delete from " + map + L" where branchid in " + affectedList);
        Execute(*this, L"insert into " + map + L" (branchid, onbranchid, lo, hi) values (" + A + L",2,2,2), (" + A +
                           L"," + A + L"," + A + L", 2147483647)");
      } else {
        Execute(*this, L"delete from " + map + L" where branchid in " + affectedList + L" and branchid <> 2");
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

int ApplicationDatabase::MoveSnapshotRows(const std::wstring& tableName, int branch, int revision,
                                          const std::wstring& replaced, const std::wstring& snapshot) {
  const std::wstring T = QualifiedTableName(tableName);
  const std::wstring R = Decimal(revision);
  const bool reinsert = GetClient() == dbkit::SQLServerClient;  // its identity column cannot be updated

  DataColumns table;
  Execute(*this, L"select d.idx, d.columnname from " + QualifiedTableName(L"revdatadef") + L" d join " +
                     QualifiedTableName(L"revdatadef") +
                     L" v on v.revid = d.revid and v.identifier = d.identifier where v.name = :1 and v.idx <= 0"
                     L" order by d.idx",
          {tableName});
  dbkit::Command& command = *GetCommand();
  while (command.fetchNext()) {
    if (command.field(1).asInt() >= 1)
      table.indices.push_back(command.field(2).asText());
    else
      table.value = command.field(2).asText();
  }

  Execute(*this, L"delete from " + T + L" where revid in " + replaced);
  // The snapshot rows in ascending id; on SQL Server they keep their
  // revision until they are copied.
  std::vector<int> rows;
  if (reinsert) {
    rows = kobdb::IntColumn(*this, L"select id from " + T + L" where revid in " + snapshot + L" order by id");
  } else {
    Execute(*this, L"update " + T + L" set revid = " + R + L" where revid in " + snapshot);
    rows = kobdb::IntColumn(*this, L"select id from " + T + L" where revid = " + R + L" order by id");
  }
  if (rows.empty()) return 1;

  // The lowest ids below the largest id in use that no row holds.
  const std::size_t n = rows.size();
  std::vector<int> free;
  SetCommandText(L"select id from " + T + L" order by id");
  command.execute(dbkit::ResultMode::Streamed);
  int previous = 0;
  while (command.fetchNext()) {
    const int id = command.field(1).asInt();
    for (int gap = previous + 1; gap < id && free.size() < n; ++gap) free.push_back(gap);
    previous = id;
  }
  if (free.size() < n) {
    const std::wstring text = L"Unexpected shortage of deleted records for renumbering of table " + tableName +
                              L" (expected " + Decimal(static_cast<int>(n)) + L", found " +
                              Decimal(static_cast<int>(free.size())) + L")";
    return setErrorMessage(text.c_str());
  }

  // The k-th smallest snapshot id takes the k-th smallest free id; no free
  // id names a row, so no step collides with another row.
  if (reinsert) {
    std::wstring columns;
    for (const auto& column : table.indices) columns += L", " + QuoteName(column, 1);
    columns += L", " + QuoteName(table.value, 1);
    Execute(*this, L"set identity_insert " + T + L" on");
    SetCommandText(L"insert into " + T + L" (id, revid" + columns + L") select :1, " + R + columns + L" from " + T +
                   L" where id = :2");
    command.prepare();
    for (std::size_t k = 0; k < n; ++k) ExecuteAgain(*this, {free[k], rows[k]});
    Execute(*this, L"delete from " + T + L" where revid in " + snapshot);
    Execute(*this, L"set identity_insert " + T + L" off");
  } else {
    SetCommandText(L"update " + T + L" set id = :1 where id = :2");
    command.prepare();
    for (std::size_t k = 0; k < n; ++k) ExecuteAgain(*this, {free[k], rows[k]});
  }

  // R's rows must lie above the rows of the same tuple that R follows
  // (master's revision 2, which the branch keeps seeing) and below those of
  // every revision that sees R and comes after it; otherwise an older value
  // would become a tuple's current one.
  const std::wstring A = Decimal(branch);
  std::wstring sameTuple;
  for (const auto& column : table.indices) {
    const std::wstring c = QuoteName(column, 1);
    sameTuple += L" and l." + c + L" = s." + c;
  }
  const std::wstring later = L"(select id from " + QualifiedTableName(L"rev") + L" where (branchid = " + A +
                             L" and id > " + R + L") or branchid in (select branchid from " +
                             QualifiedTableName(L"revbranchmap") + L" where onbranchid = " + A + L" and hi >= " + R +
                             L" and branchid <> " + A + L"))";
  std::wstring misplaced = L"(l.revid in " + later + L" and l.id < s.id)";
  if (branch != 2) misplaced = L"(" + misplaced + L" or (l.revid = 2 and l.id > s.id))";
  const int conflicts = kobdb::LastInt(*this, L"select count(*) from " + T + L" s, " + T + L" l where s.revid = " + R +
                                                  sameTuple + L" and " + misplaced);
  if (conflicts != 0) {
    const std::wstring text = L"Cannot replace branch range: the renumbered snapshot rows of table " + tableName +
                              L" would not keep their order with " + Decimal(conflicts) +
                              L" rows of other revisions of the same tuples, so older values would win";
    return setErrorMessage(text.c_str());
  }
  return 1;
}
