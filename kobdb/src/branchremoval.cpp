// ApplicationDatabase: which branches a deletion or a range replacement
// removes, so that the service can check them before it asks for the
// change. The conditions are those of DeleteBranch and
// ReplaceBranchRangeWithSnapshot: a branch sees another when it holds a
// segment on it, and every branch made from a branch copies its segments.
#include "kobdb/applicationdatabase.h"
#include "statement.h"

using kobdb::StoreError;

int ApplicationDatabase::GetDerivedBranches(int branch, std::vector<int>& branches) {
  try {
    const std::vector<int> ids =
        kobdb::IntColumn(*this,
                         L"select distinct branchid from " + QualifiedTableName(L"revbranchmap") +
                             L" where onbranchid = :1 order by branchid",
                         {branch});
    branches.insert(branches.end(), ids.begin(), ids.end());
    return 1;
  } catch (const dbkit::Exception& e) {
    return StoreError(*this, e);
  }
}

int ApplicationDatabase::GetBranchesMadeInRange(int branch, int revision,
                                                std::vector<int>& branches) {
  try {
    // A branch made from revision r of `branch` holds a copy of its segment
    // closed at r, and so do the branches made from it.
    const std::vector<int> ids = kobdb::IntColumn(
        *this,
        L"select distinct branchid from " + QualifiedTableName(L"revbranchmap") +
            L" where onbranchid = :1 and branchid <> :2 and hi > :3 and hi < :4 order by branchid",
        {branch, branch, branch, revision});
    branches.insert(branches.end(), ids.begin(), ids.end());
    return 1;
  } catch (const dbkit::Exception& e) {
    return StoreError(*this, e);
  }
}
