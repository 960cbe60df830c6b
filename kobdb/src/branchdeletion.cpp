// ApplicationDatabase: deleting a branch with every branch made from it, and
// finding the element spaces whose namespace tables hold labels of revisions.
#include <algorithm>

#include "kobdb/applicationdatabase.h"
#include "statement.h"

using kobdb::Execute;
using kobdb::StoreError;

int ApplicationDatabase::DeleteBranch(int branch) {
  try {
    const std::wstring rev = QualifiedTableName(L"rev");
    const std::wstring map = QualifiedTableName(L"revbranchmap");
    // The doomed branches are those that see the branch: itself and every
    // branch made from it, as each copies its parent's segments.
    const std::wstring doomedBranches =
        L"select distinct branchid from " + map + L" where onbranchid = " + std::to_wstring(branch);
    const std::wstring doomedRevisions =
        L"(select id from " + rev + L" where branchid in (" + doomedBranches + L"))";

    const std::vector<std::wstring> dataTables = kobdb::TextColumn(
        *this, L"select distinct tablename from " + QualifiedTableName(L"catmap"));
    for (const auto& table : dataTables)
      Execute(*this,
              L"delete from " + QualifiedTableName(table) + L" where revid in " + doomedRevisions);

    // Labels stay: they move to the head row of the system branch.
    for (const auto& space : LabelledElementSpaces())
      Execute(*this, L"update " + QualifiedTableName(TruncateName(L"ns_" + space)) +
                         L" set revid = 1 where revid in " + doomedRevisions);

    Execute(*this, L"delete from " + QualifiedTableName(L"revdatamap") + L" where revid in " +
                       doomedRevisions);
    {
      // Rows of rev refer to each other; a database may check every row as it
      // goes.
      kobdb::ForeignKeyChecksOff checksOff(*this);
      Execute(*this, L"delete from " + rev + L" where branchid in (" + doomedBranches + L")");
      checksOff.Restore();
    }
    if (kobdb::DialectOf(*this).deleteReadsOwnTableDerived)
      Execute(*this, L"delete from " + map + L" where branchid in (select t.branchid from (" +
                         doomedBranches + L") as t)");
    else
      Execute(*this, L"delete from " + map + L" where branchid in (" + doomedBranches + L")");
    return 1;
  } catch (const dbkit::Exception& e) {
    return StoreError(*this, e);
  }
}

std::vector<std::wstring> ApplicationDatabase::LabelledElementSpaces() {
  // Integer element spaces have no namespace table, whatever their name:
  // the catalogue decides.
  const std::vector<std::wstring> spaces = kobdb::TextColumn(
      *this, L"select distinct elementSpace from " + QualifiedTableName(L"revdatadef") +
                 L" where elementSpace <> '' order by elementSpace");
  std::vector<std::wstring> tables = CatalogueTables();
  std::sort(tables.begin(), tables.end());
  std::vector<std::wstring> labelled;
  for (const auto& space : spaces)
    if (std::binary_search(tables.begin(), tables.end(),
                           CatalogueName(TruncateName(L"ns_" + space))))
      labelled.push_back(space);
  return labelled;
}

std::vector<std::wstring> ApplicationDatabase::CatalogueTables() {
  return kobdb::TextColumn(*this, kobdb::DialectOf(*this).tables(SchemaName()));
}
