// ApplicationDatabase: the connection the service leases for every database
// operation, with the queries on branches, revisions, categories and
// authorization profiles on top of ApplicationDatabaseTemplate.
//
// The history model (branches and revisions in table rev, the segments of
// revbranchmap) is described in historymodel.h.
//
// Like the template, nothing here throws to the caller: each operation
// returns 1 on success and 0 on failure, with the database's text (or a text
// of its own, named at the operation) kept as the last error. Results are
// appended to the vectors passed in; nothing is cleared first. No operation
// opens a transaction: the service runs every changing call inside its own.
// Every caller text is a bound parameter.
#ifndef KOBDB_APPLICATIONDATABASE_H_
#define KOBDB_APPLICATIONDATABASE_H_

#include <string>
#include <vector>

#include "kobdb/applicationdatabasetemplate.h"
#include "kobdb/historymodel.h"
#include "kobinterface/kobrecords.h"

// One row of GetBranchRevDataMap: the values of one identifier (or element
// space) changed within a range of a branch. The pull preparation fills
// order, state and slot.
struct IdentifierCardinality {
  std::wstring identifier;
  int card = 0;
  int order = 0;
  int state = 0;
  int slot = -1;
};

class ApplicationDatabase : public ApplicationDatabaseTemplate {
 public:
  // The template's seven settings, then the insert batch size (DBMaxInserts).
  ApplicationDatabase(const std::wstring& connectString, const std::wstring& schema,
                      const std::wstring& user, const std::wstring& password, int client,
                      const std::wstring& stringFieldType, int quoteNames, int maxInserts);

  // The insert batch size of the identifier data inserts.
  int maxInserts;
  // 1 while leased from the service's pool, 0 when idle; the pool's alone.
  int inUse;

  // --- Branches and revisions ---------------------------------------------
  // Every branch (a row with a non-empty name), or those whose active flag is
  // set, as GetBranchInfoById reads them, in the order the database returns.
  int GetBranches(bool activeOnly, std::vector<kob::BranchInfo>& branches);
  // 0 with "There is no branch named <name>" when no branch has that name.
  int GetBranchInfoByName(const std::wstring& name, kob::BranchInfo& info);
  // The branch whose head row is `branch`; head is the largest id on the
  // branch itself. 0 with "There is no branch with id <branch>" when
  // `branch` is not a branch (a revision row is not one).
  int GetBranchInfoById(int branch, kob::BranchInfo& info);
  // GetBranchInfoById for a commit on the branch, in its transaction: the
  // head row is read under a share lock where the commit's reads would
  // otherwise pass a removal of the branch under way (Dialect::
  // branchReadLock), so that the read waits for the removal and then finds
  // no branch. 1; 0 with "There is no branch with id <branch>" when it is no
  // branch (deleted, or never made); -1 on a database error (its text kept).
  int GetBranchInfoToWrite(int branch, kob::BranchInfo& info);
  // 1 when `branch` is a branch (its head row is there), 0 when it is not
  // (never made, or deleted: ids are never given again), -1 on a database
  // error (its text kept).
  int BranchExists(int branch);
  // Changes only a head row; 1 also when there is none.
  int SetBranchStatus(int branch, bool active);
  // The branch whose data the current_ views show. 0 with an error text when
  // `branch` is not an existing branch; nothing is changed then.
  int SetGlobalBranch(int branch);
  // 0 with "Current branch cannot be found" when no global branch is set.
  int GetGlobalBranch(kob::BranchInfo& info);
  // The branch on which `revision` lies; 0 with "There is no revision <r>"
  // for a missing revision.
  int GetRevisionBranch(int revision, kob::BranchInfo& info);
  // 1 when `revision` is part of the branch's history (it lies on one of the
  // branch's segments); 0 with "Revision <r> is not part of the history of
  // branch <b>" when it is not (a missing branch or revision included), or
  // with the database's text.
  int BranchSeesRevision(int branch, int revision);
  // Every revision the branch sees with an id in [lowRev, highRev], in
  // ascending id, each with one change entry per identifier it changed (one
  // entry with an empty name and count 0 when it changed none).
  int GetBranchRevisions(int branch, int lowRev, int highRev,
                         std::vector<kob::Revision>& revisions);
  // Per identifier (elementSet 0) or element space (1) changed by the
  // revisions the branch sees in [lowRev, highRev]: the summed count.
  int GetBranchRevDataMap(int branch, int lowRev, int highRev, int elementSet,
                          std::vector<IdentifierCardinality>& rows);

  // --- Branch creation, deletion and revisions ----------------------------
  // A new branch named `name` from parentRevision; info.authId is read as
  // the profile (0: the profile of the branch holding parentRevision), and
  // on 1 info holds the new branch. Refused (0) with "Cannot create branch
  // <name>: " and the reason when parentRevision is no revision or the name
  // is taken; 0 with the database's text on a database error.
  int CreateBranch(int parentRevision, const std::wstring& name, const std::wstring& author,
                   const std::wstring& comment, kob::BranchInfo& info);
  // Removes the branch and every branch made from it, directly or through
  // others: their rows, segments, change counts and data rows. Labels they
  // added to element spaces stay and move to revision 1. 1 also when there
  // is no such branch.
  int DeleteBranch(int branch);
  // A new revision of `category` on `branch` following parentRevision; on 1
  // revision holds it (its changes are left as they were). 0 when the branch
  // already holds a revision with that parent, counted as a conflict
  // (NoteConflict): the caller read the head before another transaction
  // added its successor.
  int AddRevision(int category, int branch, int parentRevision, const std::wstring& author,
                  const std::wstring& comment, kob::Revision& revision);
  // Folds the branch's history from its head row up to `revision` into that
  // revision, which then holds the data of the snapshot branch (a branch made
  // from master's revision 2) over what the branch held at `revision`: per
  // tuple the snapshot's latest row, or where the snapshot wrote none, the
  // row the branch read there. So a snapshot without inactive data changes
  // no branch's reads. The revisions between the head row and it go, as do
  // the branches made from them and the snapshot branch; later revisions
  // stay, and every branch that sees `revision` reads what it read before
  // wherever the snapshot holds what the branch held. Unless the branch is
  // master it then sees master's revision 2 and itself only. Labels of
  // removed revisions and of the snapshot count as added by `revision`. 0,
  // with a text, when the revision is not a revision of the branch after
  // its head row, or the snapshot branch is the branch itself, missing or
  // has branches made from it. Those refusals come before any change; a
  // database error may come later, and the caller's transaction then rolls
  // back.
  int ReplaceBranchRangeWithSnapshot(int branch, int revision, int snapshotBranch);
  // The branches DeleteBranch(branch) removes: the branch itself and every
  // branch made from it, directly or through others, in ascending id
  // (nothing when `branch` is no branch).
  int GetDerivedBranches(int branch, std::vector<int>& branches);
  // The branches ReplaceBranchRangeWithSnapshot(branch, revision, ...)
  // removes besides the snapshot branch: those made, directly or through
  // others, from a revision of the branch after its head row and before
  // `revision`, in ascending id.
  int GetBranchesMadeInRange(int branch, int revision, std::vector<int>& branches);

  // --- Categories ----------------------------------------------------------
  // Categories with their content at their latest content revision, in
  // name order (UTF-16 code units); filtered by a name or an id (0: none),
  // not both. A category without content is not listed.
  int GetCategories(const std::wstring& name, int id, std::vector<kob::CategoryInfo>& categories);
  // Enters the category unless category.id is set or the name exists; sets
  // category.id, and *entered (when given) to whether this call entered it.
  int CreateCategory(kob::CategoryInfo& category, bool* entered = nullptr);
  // Writes category.identifiers as the category's content at
  // category.revision.
  int SetCategoryContent(kob::CategoryInfo& category);

  // The latest stored definition of an identifier: the name it is stored
  // under, its data table and the revision of the definition (revdatadef).
  // A change of its kind, indices or element spaces stores a new definition
  // with a new table; a declaration that matches keeps it.
  struct StoredDefinition {
    std::wstring identifier;
    std::wstring dataTable;
    int revision = 0;
  };
  // The latest definitions that the category's latest content reaches, in
  // one statement: of each identifier it names, and of the identifier whose
  // table it names when that table still holds its identifier's latest
  // definition (an identifier may be stored under its alternate name). The
  // content's other entries, element spaces, have none.
  int CurrentDefinitions(int categoryId, std::vector<StoredDefinition>& definitions);

  // Whether a stored identifier definition names an element space under one
  // of these base names, as an index's or an element range's (sets
  // `named`). An element space that is named so but has no tables of its
  // own is an integer index: a labelled one gets its tables in the creation
  // that first names it.
  int ElementSpaceNamed(const std::vector<std::wstring>& baseNames, bool& named);

  // --- Authorization --------------------------------------------------------
  // Profiles with their entries, in name order; filtered by a name or an id,
  // not both (activeOnly applies only without a filter). A profile without
  // entries is not listed.
  int GetAuthorizationProfiles(const std::wstring& name, int id, bool activeOnly,
                               std::vector<kob::AuthorizationProfile>& profiles);
  // Enters an active profile with its entries; sets profile.id. 0 when the
  // name exists.
  int AddAuthorizationProfile(kob::AuthorizationProfile& profile);
  int SetAuthorizationProfileStatus(int authId, bool active);
  // Changes only a head row; 1 also when there is none.
  int SetBranchAuthorization(int branch, int authId);
  // The permission bits that the branch's profile grants the token's roles on
  // the category: the OR of the entries whose role is -1 or covers a role of
  // the token (role AND r equals r). 0 on a database error, with no text.
  // A token's roles were given by the creation of the database it was
  // authenticated against: with `creation` (its stamp, see
  // ReadCreationStamp) not empty and no transaction open, they count only
  // while the database is that creation, read by the same statement as the
  // branch's profile, and grant nothing (0, no text) in another one or none.
  // In a transaction the stamp is not read here: read after other tables,
  // it would wait for a deletion that waits for them. A transaction that
  // acts on what was read of a creation reads the stamp first
  // (CreationStands).
  int PermissionsGranted(int category, int branch, const kob::UserAuthenticationToken& token,
                         const std::wstring& creation = {});

 private:
  // The names of the element spaces that have a namespace table, from the
  // definitions in revdatadef, sorted. Throws dbkit::Exception.
  std::vector<std::wstring> LabelledElementSpaces();
  // The table names of this application database as the catalogue holds
  // them. Throws dbkit::Exception.
  std::vector<std::wstring> CatalogueTables();
};

#endif  // KOBDB_APPLICATIONDATABASE_H_
