// ApplicationDatabase: construction, and the reads of branches and
// revisions with the two small updates of a branch's state and of the
// global branch.
#include "kobdb/applicationdatabase.h"
#include "statement.h"

using kobdb::Execute;
using kobdb::LastInt;
using kobdb::StoreError;

ApplicationDatabase::ApplicationDatabase(const std::wstring& connectString,
                                         const std::wstring& schema, const std::wstring& user,
                                         const std::wstring& password, int client,
                                         const std::wstring& stringFieldType, int quoteNames,
                                         int maxInserts)
    : ApplicationDatabaseTemplate(connectString, schema, user, password, client, stringFieldType,
                                  quoteNames),
      maxInserts(maxInserts),
      inUse(0) {}

// Appends each branch found (head rows with a non-empty branchname). With activeOnly it binds 1,
// so only rows with active at least 1 qualify; otherwise it binds 0.
int ApplicationDatabase::GetBranches(bool activeOnly, std::vector<kob::BranchInfo>& branches) {
  try {
    // The ids are read to the end first: every statement below replaces the
    // result on the one command.
    const std::vector<int> ids = kobdb::IntColumn(*this,
                                                  L"select id from " + QualifiedTableName(L"rev") +
                                                      L" where branchname <> '' and active >= :1",
                                                  {activeOnly ? 1 : 0});
    for (const int id : ids) {
      kob::BranchInfo info;
      // A failed read of one branch stops the loop and returns 0; the branches read before it stay
      // in the vector.
      if (!GetBranchInfoById(id, info)) return 0;
      branches.push_back(info);
    }
    return 1;
  } catch (const dbkit::Exception& e) {
    return StoreError(*this, e);
  }
}

int ApplicationDatabase::GetBranchInfoByName(const std::wstring& name, kob::BranchInfo& info) {
  // The name is refused before any statement runs.
  if (!kobdb::RefuseNul(*this, name, L"Branch name")) return 0;
  try {
    // LastInt's 0 stands for "no row", so a missing name gives the error below rather than a read
    // of branch 0.
    const int id = LastInt(
        *this, L"select id from " + QualifiedTableName(L"rev") + L" where branchname=:1", {name});
    if (id == 0) return setErrorMessage((L"There is no branch named " + name).c_str());
    return GetBranchInfoById(id, info);
  } catch (const dbkit::Exception& e) {
    return StoreError(*this, e);
  }
}

namespace {

// The branch whose head row is `branch`, that row read with `lock` at its
// end (empty: a plain read).
int ReadBranch(ApplicationDatabase& db, int branch, const wchar_t* lock, kob::BranchInfo& info) {
  try {
    const std::wstring rev = db.QualifiedTableName(L"rev");
    // Only a head row is a branch: a revision row of the same id is not.
    Execute(db,
            L"select branchname, parentbranch, parentrev, author, comment, ctime, authid, active "
            L"from " +
                rev + L" where id = :1 and branchid = id" + lock,
            {branch});
    // The command is the one Execute just ran, and fields are numbered from 1. If several rows
    // matched, the last one's values would win.
    dbkit::Command& command = *db.GetCommand();
    bool found = false;
    while (command.fetchNext()) {
      info.id = branch;
      info.name = command.field(1).asText();
      info.parentRev.branch = command.field(2).asInt();
      info.parentRev.rev = command.field(3).asInt();
      info.info.author = command.field(4).asText();
      info.info.comment = command.field(5).asText();
      info.ctime = command.field(6).asText();
      info.authId = command.field(7).asInt();
      info.active = command.field(8).asInt() != 0;
      found = true;
    }
    // When no head row has this id, the error text is set and none of info's fields are written.
    if (!found)
      return db.setErrorMessage((L"There is no branch with id " + std::to_wstring(branch)).c_str());
    // The head is the highest row id carrying this branchid. For example, branch 12 with later
    // revisions 15 and 20 gets head 20; a branch with no revisions yet gets its own id, 12.
    info.head = LastInt(db, L"select max(id) from " + rev + L" where branchid = :1", {branch});
    return 1;
  } catch (const dbkit::Exception& e) {
    return StoreError(db, e);
  }
}

}  // namespace

int ApplicationDatabase::GetBranchInfoById(int branch, kob::BranchInfo& info) {
  // An empty lock suffix leaves the select as a plain read.
  return ReadBranch(*this, branch, L"", info);
}

int ApplicationDatabase::GetBranchInfoToWrite(int branch, kob::BranchInfo& info) {
  // The dialect's lock clause is appended so the head row is read for writing. It returns -1 where
  // errorIsDatabaseText reports the stored message, and 0 otherwise, for instance after the
  // missing-branch message.
  if (ReadBranch(*this, branch, kobdb::DialectOf(*this).branchReadLock, info)) return 1;
  return errorIsDatabaseText() ? -1 : 0;
}

// Unlike its neighbours it has three outcomes: 1 when a head row exists, 0 when none does, and -1
// after storing a database error.
int ApplicationDatabase::BranchExists(int branch) {
  try {
    return LastInt(*this,
                   L"select count(*) from " + QualifiedTableName(L"rev") +
                       L" where id = :1 and branchid = id",
                   {branch}) > 0
               ? 1
               : 0;
  } catch (const dbkit::Exception& e) {
    StoreError(*this, e);
    return -1;
  }
}

int ApplicationDatabase::SetBranchStatus(int branch, bool active) {
  try {
    // Binding branch to both id and branchid matches the head row only. An id that matches nothing
    // still returns 1.
    Execute(*this,
            L"update " + QualifiedTableName(L"rev") +
                L" set active = :1 where id = :2 and branchid = :3",
            {active ? 1 : 0, branch, branch});
    return 1;
  } catch (const dbkit::Exception& e) {
    return StoreError(*this, e);
  }
}

int ApplicationDatabase::SetGlobalBranch(int branch) {
  try {
    // The current_ views follow this row: an id that is no branch would
    // leave them showing nothing.
    const int heads = LastInt(
        *this,
        L"select count(*) from " + QualifiedTableName(L"rev") + L" where id = :1 and branchid = id",
        {branch});
    // The head check runs first, so an unknown id leaves currentbranch unchanged.
    if (heads == 0) {
      const std::wstring text =
          L"Cannot set global branch: there is no branch with id " + std::to_wstring(branch);
      return setErrorMessage(text.c_str());
    }
    // The update has no where clause, so it sets every row of currentbranch.
    Execute(*this, L"update " + QualifiedTableName(L"currentbranch") + L" set branchid = :1",
            {branch});
    return 1;
  } catch (const dbkit::Exception& e) {
    return StoreError(*this, e);
  }
}

int ApplicationDatabase::GetGlobalBranch(kob::BranchInfo& info) {
  try {
    const int branch =
        LastInt(*this, L"select branchid from " + QualifiedTableName(L"currentbranch"));
    // A 0 here means either no row or a stored branchid of 0, and both are refused.
    if (branch == 0) return setErrorMessage(L"Current branch cannot be found");
    return GetBranchInfoById(branch, info);
  } catch (const dbkit::Exception& e) {
    return StoreError(*this, e);
  }
}

// It maps a revision to its branch through rev.branchid and then reads that branch's head row, so
// a head row maps to its own branch.
int ApplicationDatabase::GetRevisionBranch(int revision, kob::BranchInfo& info) {
  try {
    const int branch =
        LastInt(*this, L"select branchid from " + QualifiedTableName(L"rev") + L" where id = :1",
                {revision});
    if (branch == 0)
      return setErrorMessage((L"There is no revision " + std::to_wstring(revision)).c_str());
    return GetBranchInfoById(branch, info);
  } catch (const dbkit::Exception& e) {
    return StoreError(*this, e);
  }
}

int ApplicationDatabase::BranchSeesRevision(int branch, int revision) {
  try {
    // A revision is visible when one of the branch's segments lies on the revision's branch and
    // covers its id, with both ends included. For example, branch 30 made from revision 25 of
    // branch 10 holds the segments (30,10,lo,25) and (30,30,30,open end). Revision 22 of branch 10
    // counts; revision 27 does not.
    if (LastInt(*this,
                L"select count(*) from " + QualifiedTableName(L"rev") + L" join " +
                    QualifiedTableName(L"revbranchmap") +
                    L" b on rev.branchid = b.onbranchid and rev.id between b.lo and b.hi where "
                    L"b.branchid = :1 and rev.id = :2",
                {branch, revision}) != 0)
      return 1;
    return setErrorMessage((L"Revision " + std::to_wstring(revision) +
                            L" is not part of the history of branch " + std::to_wstring(branch))
                               .c_str());
  } catch (const dbkit::Exception& e) {
    return StoreError(*this, e);
  }
}

int ApplicationDatabase::GetBranchRevisions(int branch, int lowRev, int highRev,
                                            std::vector<kob::Revision>& revisions) {
  try {
    // The dialect wraps the comment column so that max() can apply to it.
    const std::wstring comment =
        L"max(" + kobdb::DialectOf(*this).aggregableText(L"rev.comment") + L"),";
    // Each segment's bounds are narrowed to lowRev..highRev. Grouping by revision and identifier
    // gives one row per change count, and max() only picks each revision's single value.
    Execute(
        *this,
        L"select "
        L"max(rev.id),max(rev.branchid),max(rev.parentbranch),max(rev.parentrev),max(rev.author)," +
            comment + L"max(rev.ctime), max(rev.catid), d.identifier, max(d.card) from " +
            QualifiedTableName(L"rev") + L" left join " + QualifiedTableName(L"revbranchmap") +
            L" as b on rev.branchid = b.onbranchid " + L"left join " +
            QualifiedTableName(L"revdatamap") + L" as d on rev.id = d.revid " +
            L"where b.branchid = :1 and rev.id between " + GreatestExpression(L"b.lo", lowRev) +
            L" and " + LeastExpression(L"b.hi", highRev) + L" " +
            L"group by rev.id, d.identifier order by rev.id",
        {branch});
    dbkit::Command& command = *GetCommand();
    // Rows arrive ordered by rev.id, so consecutive rows of one id are added to the same Revision.
    // Because appended starts false, the first row always starts a new entry, even if the caller's
    // vector already ends with that id.
    bool appended = false;
    while (command.fetchNext()) {
      const int id = command.field(1).asInt();
      if (!appended || revisions.back().branchRev.rev != id) {
        kob::Revision revision;
        revision.branchRev.rev = id;
        revision.branchRev.branch = command.field(2).asInt();
        revision.parentRev.branch = command.field(3).asInt();
        revision.parentRev.rev = command.field(4).asInt();
        revision.info.author = command.field(5).asText();
        revision.info.comment = command.field(6).asText();
        revision.ctime = command.field(7).asText();
        revision.catid = command.field(8).asInt();
        revisions.push_back(std::move(revision));
        appended = true;
      }
      // The left join also gives a revision with no revdatamap row one result row, and a change is
      // pushed from that row too.
      kob::IdentifierChange change;
      change.name = command.field(9).asText();
      change.card = command.field(10).asInt();
      revisions.back().changes.push_back(std::move(change));
    }
    return 1;
  } catch (const dbkit::Exception& e) {
    return StoreError(*this, e);
  }
}

int ApplicationDatabase::GetBranchRevDataMap(int branch, int lowRev, int highRev, int elementSet,
                                             std::vector<IdentifierCardinality>& rows) {
  // Without statistics SQLite starts from every change count of the element
  // set (its index on elementset) and tests each against the branch's
  // segments, which grows with the whole history. The unary plus
  // (indexlessColumn) keeps that index out, so it starts from the branch's
  // segments and reads only the revisions they hold, as the servers do.
  const std::wstring elementSetColumn =
      kobdb::DialectOf(*this).indexlessColumn + std::wstring(L"revdatamap.elementset");
  try {
    // Card is summed per identifier over every visible revision in range with that element set.
    // For example, identifier X with card 3 at revision 22 and card 2 at revision 27 gives one row
    // of 5.
    Execute(*this,
            L"select identifier, sum(card) from " + QualifiedTableName(L"revdatamap") + L" join " +
                QualifiedTableName(L"rev") + L" on revdatamap.revid = rev.id " + L"join " +
                QualifiedTableName(L"revbranchmap") +
                L" as b on b.branchid = :1 and rev.branchid = b.onbranchid " +
                L"and rev.id between " + GreatestExpression(L"b.lo", lowRev) + L" and " +
                LeastExpression(L"b.hi", highRev) + L" and " + elementSetColumn + L" = :2" +
                L" group by revdatamap.identifier",
            {branch, elementSet});
    dbkit::Command& command = *GetCommand();
    // The rows are appended to the caller's vector without clearing it first.
    while (command.fetchNext()) {
      IdentifierCardinality row;
      row.identifier = command.field(1).asText();
      row.card = command.field(2).asInt();
      rows.push_back(std::move(row));
    }
    return 1;
  } catch (const dbkit::Exception& e) {
    return StoreError(*this, e);
  }
}
