// ApplicationDatabase: creating a branch from a revision and adding a
// revision to a branch.
#include "kobdb/applicationdatabase.h"
#include "statement.h"

using kobdb::Execute;
using kobdb::StoreError;

int ApplicationDatabase::CreateBranch(int parentRevision, const std::wstring& name,
                                      const std::wstring& author, const std::wstring& comment,
                                      kob::BranchInfo& info) {
  if (!kobdb::RefuseNul(*this, name, L"Branch name")) return 0;
  // A refusal names the branch and says why.
  const std::wstring refused = L"Cannot create branch " + name + L": ";
  const auto Refuse = [&](const std::wstring& why) {
    return setErrorMessage((refused + why).c_str());
  };
  kob::BranchInfo parent;
  if (!GetRevisionBranch(parentRevision, parent))
    return errorIsDatabaseText() ? 0 : Refuse(getErrorMessage());
  const std::wstring rev = QualifiedTableName(L"rev");
  try {
    const int authId = info.authId != 0 ? info.authId : parent.authId;
    // The head row's id is its branch id, which is known only after the
    // insert. Until then it lies on the parent's branch with no parent
    // revision: the branch id names an existing row, and a null parent never
    // meets another row's pair in the unique (branchid, parentrev).
    Execute(*this,
            L"insert into " + rev +
                L" (branchid,branchname,parentbranch,parentrev,author,comment,ctime,catid,authid,"
                L"active)"
                L" values (:1,:2,null,null,:3,:4," +
                NowExpression() + L",1,:5,1)",
            {parent.id, name, author, comment, authId});
  } catch (const dbkit::Exception& e) {
    // Of the row's unique keys only the name can meet another row (its
    // parent revision is null): the name is taken, by a branch made before
    // or by a creation committed meanwhile. No statement looks first, which
    // would lock the index range of the name against concurrent creations.
    if (e.kind() != dbkit::ErrorKind::UniqueViolation) return StoreError(*this, e);
    return Refuse(L"a branch of that name exists already");
  }
  try {
    const std::wstring map = QualifiedTableName(L"revbranchmap");
    const int branch =
        kobdb::LastInt(*this, L"select id from " + rev + L" where branchname = :1", {name});
    if (branch == 0) return Refuse(L"the new branch cannot be found after its insert");
    Execute(
        *this,
        L"update " + rev + L" set branchid = :1, parentbranch = :2, parentrev = :3 where id = :1",
        {branch, parent.id, parentRevision});

    // The new branch sees what its parent branch saw up to the branch point,
    // and itself from its head row on.
    const std::wstring b = std::to_wstring(branch);
    Execute(*this, L"insert into " + map + L" (branchid,onbranchid,lo,hi) select " + b +
                       L",onbranchid,lo,hi from " + map + L" where branchid = " +
                       std::to_wstring(parent.id));
    const std::wstring open = std::to_wstring(kobdb::kOpenSegmentEnd);
    Execute(*this, L"update " + map + L" set hi=" + std::to_wstring(parentRevision) +
                       L" where branchid=" + b + L" and hi=" + open);
    Execute(*this, L"insert into " + map + L" (branchid, onbranchid, lo, hi) values(" + b + L"," +
                       b + L"," + b + L"," + open + L")");
    return GetBranchInfoById(branch, info);
  } catch (const dbkit::Exception& e) {
    return StoreError(*this, e);
  }
}

int ApplicationDatabase::AddRevision(int category, int branch, int parentRevision,
                                     const std::wstring& author, const std::wstring& comment,
                                     kob::Revision& revision) {
  try {
    const std::wstring rev = QualifiedTableName(L"rev");
    Execute(*this,
            L"insert into " + rev +
                L" (branchid,parentbranch,parentrev,author,comment,ctime,catid) values "
                L"(:1,:2,:3,:4,:5," +
                NowExpression() + L",:6)",
            {branch, branch, parentRevision, author, comment, category});
    Execute(*this,
            L"select id,ctime from " + rev +
                L" where branchid = :1 and parentbranch = :2 and parentrev = :3",
            {branch, branch, parentRevision});
    dbkit::Command& command = *GetCommand();
    while (command.fetchNext()) {
      revision.branchRev.branch = branch;
      revision.branchRev.rev = command.field(1).asInt();
      revision.parentRev.branch = branch;
      revision.parentRev.rev = parentRevision;
      revision.info.author = author;
      revision.info.comment = comment;
      revision.ctime = command.field(2).asText();
      revision.catid = category;
    }
    return 1;
  } catch (const dbkit::Exception& e) {
    // The parent has a successor on the branch: one that a concurrent
    // transaction added after the caller read the head (a transaction that
    // does not see it, at read committed, waits for it on the key and then
    // meets it). The work, run again, finds the new head.
    if (e.kind() == dbkit::ErrorKind::UniqueViolation) NoteConflict();
    return StoreError(*this, e);
  }
}
