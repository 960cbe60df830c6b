// The branch operations end to end over loopback TCP, on every database
// present: reads, creation, deletion with what it removes, folding a range
// into a snapshot, status and the global branch, each with its codes and
// texts, and the system revision of every administrative change.
#include <algorithm>
#include <climits>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <log4cxx/level.h>

#include "databasetest.h"
#include "history.h"
#include "kobclient.h"
#include "testing/logcapture.h"
#include "testservice.h"

namespace kobservicetest {
namespace {

using Branches = DatabaseTest;

// Sorted so that comparisons ignore the order in which EnumerateBranches returns branches.
std::vector<std::wstring> Names(const std::vector<kob::BranchInfo>& branches) {
  std::vector<std::wstring> names;
  for (const auto& branch : branches) names.push_back(branch.name);
  std::sort(names.begin(), names.end());
  return names;
}

// Keeps the order GetRevisions returns, so the expected lists below also fix that order.
std::vector<int> Ids(const std::vector<kob::Revision>& revisions) {
  std::vector<int> ids;
  for (const auto& revision : revisions) ids.push_back(revision.branchRev.rev);
  return ids;
}

// Whether a refusal made in process logs itself (a client that receives it
// logs it in its own process, whatever the service did).
bool LogsItself(const std::function<void()>& call) {
  // Captures warnings of the UserException logger only while the call runs; UserErrorOf swallows
  // the refusal, so the answer is whether anything was logged.
  kobtest::LogCapture log("ZUVI.Exceptions.UserException", log4cxx::Level::getWarn());
  UserErrorOf(call);
  return !log.lines().empty();
}

bool Exists(kob::IApplicationDB& db, const std::wstring& name) {
  // A lookup that raises no user error (code 0) means the branch exists.
  return UserErrorOf([&] { db.GetBranchByName(name.c_str()); }).code == 0;
}

TEST_P(Branches, ReadsOfAFreshDatabase) {
  ASSERT_NO_FATAL_FAILURE(Open(L"reads"));

  // A fresh database has exactly the branches master and system.
  EXPECT_EQ(Names(db->EnumerateBranches(false)), (std::vector<std::wstring>{L"master", L"system"}));
  const kob::BranchInfo master = db->GetBranchByName(L"master");
  // Master has id 2 and is its own head, and system (id 1) and master each name the other as
  // parent branch.
  EXPECT_EQ(master.id, 2);
  EXPECT_EQ(master.head, 2);
  EXPECT_EQ(master.authId, 1);
  EXPECT_TRUE(master.active);
  EXPECT_EQ(master.parentRev.branch, 1);
  const kob::BranchInfo system = db->GetBranchById(1);
  EXPECT_EQ(system.name, L"system");
  EXPECT_EQ(system.parentRev.branch, 2);
  EXPECT_EQ(system.parentRev.rev, 2);
  EXPECT_EQ(db->GetGlobalBranch().id, 2);

  // Master starts with the single revision 2, holding one change with an empty name and card 0.
  const std::vector<kob::Revision> revisions = db->GetRevisions(2, 1, INT_MAX);
  ASSERT_EQ(revisions.size(), 1u);
  EXPECT_EQ(revisions[0].branchRev.branch, 2);
  EXPECT_EQ(revisions[0].branchRev.rev, 2);
  ASSERT_EQ(revisions[0].changes.size(), 1u);
  EXPECT_EQ(revisions[0].changes[0].name, L"");
  EXPECT_EQ(revisions[0].changes[0].card, 0);

  // The range is the database layer's to interpret: passed on unchanged.
  const int m1 = history->Commit(2), m2 = history->Commit(2), m3 = history->Commit(2);
  // Each case pairs a requested range with the revision ids expected in order; a reversed range,
  // one past the last commit, or one below 1 yields none rather than an error.
  const struct {
    int low, high;
    std::vector<int> ids;
  } ranges[] = {{INT_MIN, INT_MAX, {2, m1, m2, m3}},
                {m1, m2, {m1, m2}},
                {m2, m1, {}},
                {m3 + 1, INT_MAX, {}},
                {-5, 0, {}},
                {m2, m2, {m2}}};
  for (const auto& r : ranges)
    EXPECT_EQ(Ids(db->GetRevisions(2, r.low, r.high)), r.ids) << r.low << ".." << r.high;
  // An unknown branch id gives an empty list, not a refusal.
  EXPECT_TRUE(db->GetRevisions(12345, 1, INT_MAX).empty());

  // A branch that does not exist: the read fails with its code and says
  // what it looked for.
  for (const wchar_t* missing : {L"nowhere", L""}) {
    // The empty name is refused the same way, with nothing after the words of the message.
    const UserError error = UserErrorOf([&] { db->GetBranchByName(missing); });
    EXPECT_EQ(error.code, 2020);
    EXPECT_EQ(error.message, L"There is no branch named " + std::wstring(missing));
  }
  // A revision id such as m1 names no branch and is refused just like 0, -1 or INT_MAX.
  for (const int missing : {12345, 0, -1, INT_MAX, m1}) {  // m1 is a revision, not a branch
    const UserError error = UserErrorOf([&] { db->GetBranchById(missing); });
    EXPECT_EQ(error.code, 2030) << missing;
    EXPECT_EQ(error.message, L"There is no branch with id " + std::to_wstring(missing)) << missing;
  }
}

TEST_P(Branches, CreateBranch) {
  ASSERT_NO_FATAL_FAILURE(Open(L"create"));
  const int other = history->Branch(2, L"other");
  const int onOther = history->Commit(other);
  // A second authorization profile, passed explicitly in one creation below.
  const int profile = history->Profile(L"restricted");

  kob::CommitInfo info;
  info.author = L"ann";
  info.comment = L"why \u00e9";
  // Authorization profile 0 asks for the parent branch's profile, here master's 1, while a nonzero
  // profile, as in the call below, is kept as given.
  const kob::BranchInfo made = db->CreateBranch(L"feature \u00fc", Point(2, 2), info, 0);
  // The new branch's id is above the last revision made, and its head row carries that same id.
  EXPECT_GT(made.id, onOther);
  EXPECT_EQ(made.name, L"feature \u00fc");
  EXPECT_EQ(made.head, made.id);
  EXPECT_EQ(made.parentRev.branch, 2);
  EXPECT_EQ(made.parentRev.rev, 2);
  EXPECT_EQ(made.info.author, L"ann");
  EXPECT_EQ(made.info.comment, L"why \u00e9");
  EXPECT_EQ(made.authId, 1) << "inherited from master";
  EXPECT_TRUE(made.active);
  EXPECT_EQ(db->GetBranchByName(L"feature \u00fc").id, made.id);
  EXPECT_EQ(db->CreateBranch(L"from other", Point(other, onOther), info, profile).authId, profile);
  EXPECT_TRUE(SystemRevisions(*db).empty()) << "a new branch is no administrative change";

  // Counted before the refusals so the end can show that none of them created a branch.
  const int branches = static_cast<int>(db->EnumerateBranches(false).size());
  const struct {
    const char* what;
    const wchar_t* name;
    kob::BranchRev point;
    int authId;
    int code;
    std::wstring message;
  } refused[] = {
      {"revision on another branch", L"x1", Point(2, onOther), 0, 2050,
       L"Revision of branchPoint argument is not part of its specified branch"},
      {"revision that does not exist", L"x2", Point(2, 99999), 0, 2040,
       L"Cannot create branch x2: There is no revision 99999"},
      {"name taken", L"feature \u00fc", Point(2, 2), 0, 2060,
       L"Cannot create branch feature \u00fc: a branch of that name exists already"},
      {"profile that does not exist", L"x3", Point(2, 2), 777, 2060,
       L"There is no authorization profile with id 777"},
      {"negative profile", L"x4", Point(2, 2), -1, 2060,
       L"There is no authorization profile with id -1"},
  };
  // Each refusal must match both code and full message; the name-taken and profile cases share
  // code 2060 and differ only by text.
  for (const auto& c : refused) {
    const UserError error = UserErrorOf([&] { db->CreateBranch(c.name, c.point, info, c.authId); });
    EXPECT_EQ(error.code, c.code) << c.what;
    EXPECT_EQ(error.message, c.message) << c.what;
  }
  EXPECT_EQ(static_cast<int>(db->EnumerateBranches(false).size()), branches)
      << "nothing was created";
}

TEST_P(Branches, DeleteBranchRemovesItsDerivedBranchesAndKeepsTheGlobalOne) {
  ASSERT_NO_FATAL_FAILURE(Open(L"delete"));
  // Builds a chain: a from m1, b from a's first commit, c from b's; sibling also branches from m1
  // but is not derived from a.
  const int m1 = history->Commit(2);
  const int a = history->Branch(m1, L"a");
  const int b = history->Branch(history->Commit(a), L"b");
  const int c = history->Branch(history->Commit(b), L"c");
  history->Branch(m1, L"sibling");
  (void)c;

  // System and master are refused by name with 2052, and the same refusal made in process logs no
  // warning.
  for (const wchar_t* protectedName : {L"system", L"master"}) {
    const UserError error = UserErrorOf([&] { db->DeleteBranch(protectedName); });
    EXPECT_EQ(error.code, 2052);
    EXPECT_EQ(error.message, L"Cannot delete protected branches 'system' and 'master'");
    EXPECT_FALSE(LogsItself([&] { history->Object().DeleteBranch(protectedName); }));
  }
  const UserError nowhere = UserErrorOf([&] { db->DeleteBranch(L"nowhere"); });
  EXPECT_EQ(nowhere.code, 2020);
  EXPECT_EQ(nowhere.message, L"There is no branch named nowhere");

  // The global branch, or a branch derived from the doomed one, is kept.
  for (const int global : {a, b, c}) {
    // With a, b or c global, deleting a would remove the global branch, since b and c derive from
    // a; each refusal names that branch.
    history->SetGlobal(global);
    const std::wstring globalName = db->GetBranchById(global).name;
    const UserError error = UserErrorOf([&] { db->DeleteBranch(L"a"); });
    EXPECT_EQ(error.code, 2052) << global;
    EXPECT_EQ(error.message,
              L"Cannot delete branch a because it would remove the global branch " + globalName);
    EXPECT_FALSE(LogsItself([&] { history->Object().DeleteBranch(L"a"); }));
  }
  // The refusals removed nothing: c, the deepest branch, still exists.
  EXPECT_TRUE(Exists(*db, L"c"));

  history->SetGlobal(2);
  // Deleting b also removes c, which derives from it, and leaves a and sibling.
  EXPECT_TRUE(db->DeleteBranch(L"b"));
  EXPECT_EQ(Names(db->EnumerateBranches(false)),
            (std::vector<std::wstring>{L"a", L"master", L"sibling", L"system"}));
  EXPECT_TRUE(db->DeleteBranch(L"a"));
  EXPECT_EQ(Names(db->EnumerateBranches(false)),
            (std::vector<std::wstring>{L"master", L"sibling", L"system"}));
  // Master keeps its revisions, including m1, which a and sibling branched from.
  EXPECT_EQ(Ids(db->GetRevisions(2, 1, INT_MAX)), (std::vector<int>{2, m1}));
  EXPECT_TRUE(SystemRevisions(*db).empty());
}

// A snapshot branch made from master's revision 2 with one commit; branch A
// with revisions r1 < r2 < r < after, a branch made from r1 and one from r
// (which the fold keeps).
class Replace : public DatabaseTest {
 protected:
  // Fields start at 0 and are set only here, so each test of this fixture calls Build after Open.
  void Build() {
    a = history->Branch(2, L"A");
    r1 = history->Commit(a);
    // in-range branches from r1, inside the range that is folded up to r, so the fold removes it,
    // while at-r branches from r itself and stays.
    inRange = history->Branch(r1, L"in-range");
    r2 = history->Commit(a);
    r = history->Commit(a);
    atR = history->Branch(r, L"at-r");
    after = history->Commit(a);
    // snap branches off master's revision 2, the only point a snapshot branch is accepted from,
    // and gets one commit.
    snapshot = history->Branch(2, L"snap");
    history->Commit(snapshot);
    const int m1 = history->Commit(2);
    offM1 = history->Branch(m1, L"off-m1");
    // Branching from a, the id of A's head row, gives a branch that is not off master's revision
    // 2.
    offOther = history->Branch(a, L"off-a-head");
  }
  int a = 0, r1 = 0, inRange = 0, r2 = 0, r = 0, atR = 0, after = 0, snapshot = 0, offM1 = 0,
      offOther = 0;
};

TEST_P(Replace, RefusalsComeBeforeTheDatabaseAndChangeNothing) {
  ASSERT_NO_FATAL_FAILURE(Open(L"fold"));
  Build();
  // Revision rows before the refusals, compared at the end to show nothing was written.
  const int rows = history->Count(L"rev");

  // The first case also names an unknown snapshot yet gets the branch's refusal, so the branch is
  // looked up before anything else.
  const struct {
    const char* what;
    const wchar_t* branch;
    int revision;
    const wchar_t* snapshotName;
    int code;
    std::wstring message;
    bool quiet;  // the exception does not log itself
  } cases[] = {
      {"unknown branch, before any check", L"nowhere", 1, L"nowhere-either", 2020,
       L"There is no branch named nowhere", false},
      {"the system branch", L"system", r, L"snap", 2052,
       L"Cannot replace branch range of branch 'system'", true},
      {"unknown snapshot branch", L"A", r, L"nowhere", 2020, L"There is no branch named nowhere",
       false},
      {"snapshot off revision m1 of master", L"A", r, L"off-m1", 2055,
       L"Snapshot branch must branch off revision 2 of master branch", true},
      {"snapshot off revision 2 of another branch", L"A", r, L"off-a-head", 2055,
       L"Snapshot branch must branch off revision 2 of master branch", true},
      {"master as snapshot", L"A", r, L"master", 2055,
       L"Snapshot branch must branch off revision 2 of master branch", true},
      {"the system branch as snapshot", L"A", r, L"system", 2052,
       L"Cannot delete protected branches 'system' and 'master'", true},
      {"snapshot is the branch", L"snap", r, L"snap", 2055,
       L"Snapshot branch must differ from branch snap", true},
      {"revision is the head row", L"A", a, L"snap", 2055,
       L"Revision " + std::to_wstring(a) + L" is not a revision of branch A", true},
      {"revision of another branch", L"A", 2, L"snap", 2055,
       L"Revision 2 is not a revision of branch A", true},
      {"revision that does not exist", L"A", 99999, L"snap", 2055,
       L"Revision 99999 is not a revision of branch A", true},
      {"revision 0", L"A", 0, L"snap", 2055, L"Revision 0 is not a revision of branch A", true},
  };
  // Each case runs twice: through the client for code and text, and in process to see whether the
  // refusal logs a warning; quiet cases must not, and the no-such-branch cases must.
  for (const auto& c : cases) {
    const UserError error = UserErrorOf(
        [&] { db->ReplaceBranchRangeWithSnapshot(c.branch, c.revision, c.snapshotName); });
    EXPECT_EQ(error.code, c.code) << c.what;
    EXPECT_EQ(LogsItself([&] {
                history->Object().ReplaceBranchRangeWithSnapshot(c.branch, c.revision,
                                                                 c.snapshotName);
              }),
              !c.quiet)
        << c.what;
    EXPECT_EQ(error.message, c.message) << c.what;
  }

  // The fold would remove the global branch: the snapshot, or a branch made
  // inside the folded range.
  for (const int global : {snapshot, inRange}) {
    // A fold is refused when it would drop the global branch: snap, which the fold consumes, or
    // in-range, made from r1 inside the range.
    history->SetGlobal(global);
    const UserError error =
        UserErrorOf([&] { db->ReplaceBranchRangeWithSnapshot(L"A", r, L"snap"); });
    EXPECT_EQ(error.code, 2052) << global;
    EXPECT_EQ(
        error.message,
        L"Cannot replace branch range of branch A because it would remove the global branch " +
            db->GetBranchById(global).name);
    EXPECT_FALSE(
        LogsItself([&] { history->Object().ReplaceBranchRangeWithSnapshot(L"A", r, L"snap"); }));
  }
  // No revision row was added or removed, and no system revision was recorded by any refusal.
  EXPECT_EQ(history->Count(L"rev"), rows);
  EXPECT_TRUE(SystemRevisions(*db).empty());
}

TEST_P(Replace, FoldsTheRangeAndRemovesWhatWasMadeInsideIt) {
  ASSERT_NO_FATAL_FAILURE(Open(L"fold"));
  Build();
  // Folding the global branch's own range keeps it: allowed.
  history->SetGlobal(a);

  EXPECT_TRUE(db->ReplaceBranchRangeWithSnapshot(L"A", r, L"snap"));
  // r1 and r2 are gone from A's revisions, while r and after remain.
  EXPECT_EQ(Ids(db->GetRevisions(a, 1, INT_MAX)), (std::vector<int>{2, a, r, after}));
  // snap is consumed and in-range, made from r1, goes with the range; at-r and off-a-head stay.
  EXPECT_FALSE(Exists(*db, L"snap"));
  EXPECT_FALSE(Exists(*db, L"in-range"));
  EXPECT_TRUE(Exists(*db, L"at-r"));
  EXPECT_TRUE(Exists(*db, L"off-a-head"));
  EXPECT_EQ(db->GetGlobalBranch().id, a);
  EXPECT_TRUE(SystemRevisions(*db).empty());
}

TEST_P(Branches, StatusAndGlobalBranchAreRecordedOnTheSystemBranch) {
  ASSERT_NO_FATAL_FAILURE(Open(L"status"));
  const int feature = history->Branch(2, L"feature");
  const int revision = history->Commit(feature);

  // Never authenticated: the author is "system"; the same status again is
  // recorded again.
  EXPECT_TRUE(db->SetBranchStatus(2, false));
  // EnumerateBranches(true) lists active branches only, so the deactivated master drops out of it
  // but not out of the full list.
  EXPECT_EQ(Names(db->EnumerateBranches(true)), (std::vector<std::wstring>{L"feature", L"system"}));
  EXPECT_EQ(Names(db->EnumerateBranches(false)),
            (std::vector<std::wstring>{L"feature", L"master", L"system"}));
  EXPECT_TRUE(db->SetBranchStatus(2, false));
  // The token names the author that the later system revisions carry instead of system.
  ASSERT_TRUE(db->Authenticate(service->Token(name, {1}, L"Zo\u00eb")));
  EXPECT_TRUE(db->SetBranchStatus(2, true));
  EXPECT_TRUE(db->SetGlobalBranch(feature));
  EXPECT_EQ(db->GetGlobalBranch().id, feature);

  const std::vector<kob::Revision> recorded = SystemRevisions(*db);
  const std::wstring f = std::to_wstring(feature);
  const struct {
    const wchar_t* author;
    std::wstring comment;
  } expected[] = {{L"system", L"Changing branch status on branch 2 to 0"},
                  {L"system", L"Changing branch status on branch 2 to 0"},
                  {L"Zo\u00eb", L"Changing branch status on branch 2 to 1"},
                  {L"Zo\u00eb", L"Setting global branch to branch " + f}};
  ASSERT_EQ(recorded.size(), std::size(expected));
  // Each system revision follows the previous one, the first following row 1, the system branch's
  // head at start; all belong to category 1.
  int parent = 1;
  for (std::size_t k = 0; k < recorded.size(); ++k) {
    EXPECT_EQ(recorded[k].info.author, expected[k].author) << k;
    EXPECT_EQ(recorded[k].info.comment, expected[k].comment) << k;
    EXPECT_EQ(recorded[k].catid, 1) << k;
    EXPECT_EQ(recorded[k].parentRev.rev, parent) << k << ": follows the system branch's head";
    parent = recorded[k].branchRev.rev;
  }

  // Changes of nothing are refused, and leave no system revision.
  const struct {
    const char* what;
    std::function<void()> call;
    int code;
    std::wstring message;
  } refused[] = {
      {"status of no branch", [&] { db->SetBranchStatus(12345, true); }, 2061,
       L"There is no branch with id 12345"},
      {"status of a revision", [&] { db->SetBranchStatus(revision, false); }, 2061,
       L"There is no branch with id " + std::to_wstring(revision)},
      {"status of branch 0", [&] { db->SetBranchStatus(0, false); }, 2061,
       L"There is no branch with id 0"},
      {"global branch that is none", [&] { db->SetGlobalBranch(12345); }, 2080,
       L"Cannot set global branch: there is no branch with id 12345"},
      {"global branch -1", [&] { db->SetGlobalBranch(-1); }, 2080,
       L"Cannot set global branch: there is no branch with id -1"},
  };
  // Branch 0, -1 and a revision id all count as no branch; status refusals use 2061 and
  // global-branch refusals use 2080.
  for (const auto& c : refused) {
    const UserError error = UserErrorOf(c.call);
    EXPECT_EQ(error.code, c.code) << c.what;
    EXPECT_EQ(error.message, c.message) << c.what;
  }
  // None of the refusals added a system revision or moved the global branch.
  EXPECT_EQ(SystemRevisions(*db).size(), recorded.size());
  EXPECT_EQ(db->GetGlobalBranch().id, feature);
}

// When the system branch cannot be read, no revision is added (it would
// follow revision 0) and the change is rolled back with it.
TEST_P(Branches, AnUnreadableSystemBranchFailsTheChange) {
  ASSERT_NO_FATAL_FAILURE(Open(L"nosystem"));
  // Row 1 stays, but no longer heads a branch.
  history->Exec(L"update " + history->Table(L"rev") + L" set branchid = 2 where id = 1");
  // Moving row 1 onto branch 2 leaves no branch with id 1, so the system revision cannot find its
  // parent.
  const int rows = history->Count(L"rev");
  const UserError error = UserErrorOf([&] { db->SetBranchStatus(2, false); });
  EXPECT_EQ(error.code, 2172);
  EXPECT_EQ(error.message, L"Creating new system revision failed: There is no branch with id 1");
  // The failed status change leaves the revision count as it was.
  EXPECT_EQ(history->Count(L"rev"), rows);
  EXPECT_TRUE(db->GetBranchById(2).active) << "rolled back with the revision";
}

// A read or change whose table cannot be read fails with its own code (the
// database's text, not compared).
TEST_P(Branches, DatabaseFailuresAnswerWithTheirCodes) {
  ASSERT_NO_FATAL_FAILURE(Open(L"broken"));
  // A branch, a revision and a snapshot candidate give each call something to work on.
  const int feature = history->Branch(2, L"feature");
  const int revision = history->Commit(feature);
  history->Branch(2, L"snap");
  // MySQL wants the new name qualified like the old one, and the other databases take the bare
  // name.
  const auto rename = [&](const std::wstring& from, const std::wstring& to) {
    const std::wstring target = GetParam() == Backend::MySQL ? history->Table(to) : to;
    history->Exec(L"alter table " + history->Table(from) + L" rename to " + target);
  };
  const struct {
    const wchar_t* table;  // renamed away for the call
    const char* what;
    std::function<void()> call;
    int code;
  } cases[] = {
      {L"rev", "EnumerateBranches", [&] { db->EnumerateBranches(false); }, 2010},
      {L"rev", "GetBranchByName", [&] { db->GetBranchByName(L"master"); }, 2020},
      {L"rev", "GetBranchById", [&] { db->GetBranchById(2); }, 2030},
      {L"rev", "GetGlobalBranch", [&] { db->GetGlobalBranch(); }, 2070},
      {L"rev", "GetRevisions", [&] { db->GetRevisions(2, 1, INT_MAX); }, 2090},
      {L"rev", "CreateBranch", [&] { db->CreateBranch(L"x", Point(2, 2), kob::CommitInfo(), 0); },
       2040},
      {L"revdatamap", "DeleteBranch", [&] { db->DeleteBranch(L"feature"); }, 2054},
      {L"revdatamap", "ReplaceBranchRangeWithSnapshot",
       [&] { db->ReplaceBranchRangeWithSnapshot(L"feature", revision, L"snap"); }, 2054},
      {L"catmap", "EnumerateCategories", [&] { db->EnumerateCategories(); }, 2091},
      {L"catmap", "GetCategoryByName", [&] { db->GetCategoryByName(L"system"); }, 2092},
      {L"catmap", "GetCategoryById", [&] { db->GetCategoryById(1); }, 2093},
      {L"permission", "EnumerateAuthorizationProfiles",
       [&] { db->EnumerateAuthorizationProfiles(false); }, 2160},
      {L"permission", "GetAuthorizationProfileByName",
       [&] { db->GetAuthorizationProfileByName(L"FullAccess"); }, 2163},
      {L"permission", "GetAuthorizationProfileById", [&] { db->GetAuthorizationProfileById(1); },
       2164},
  };
  // Each table is renamed away only for its call and back right after, so later cases and the
  // final delete see whole tables; a failed EXPECT does not skip the rename back.
  for (const auto& c : cases) {
    rename(c.table, L"gone");
    EXPECT_EQ(UserErrorOf(c.call).code, c.code) << c.what;
    rename(L"gone", c.table);
  }
  EXPECT_TRUE(db->DeleteBranch(L"feature")) << "the tables are back";
}

TEST(BranchLog, InfoLinesAsWritten) {
  // Runs on SQLite only, not once per backend.
  TestService service(Backend::SQLite);
  ASSERT_TRUE(service.Start());
  KobClient client(service.Port());
  const std::wstring name = service.Name(L"lines");
  Common::SmartPtr<kob::IApplicationDB> db = client.Open(name);
  // Captures info lines of the application database logger from here on, so the open above is not
  // among them.
  kobtest::LogCapture log("KOBService.ApplicationDB", log4cxx::Level::getInfo());
  db->EnumerateBranches(true);
  db->GetBranchByName(L"master");
  db->GetBranchById(2);
  db->GetGlobalBranch();
  db->GetRevisions(2, -1, 7);
  kob::CommitInfo info;
  info.author = L"ann";
  info.comment = L"c";
  db->CreateBranch(L"f", Point(2, 2), info, 0);
  db->SetBranchStatus(2, true);
  db->SetGlobalBranch(2);
  // The refusals are swallowed so the test goes on, and their lookups still log, as the expected
  // lines show.
  UserErrorOf([&] { db->ReplaceBranchRangeWithSnapshot(L"f", 5, L"s"); });
  UserErrorOf([&] { db->DeleteBranch(L"master"); });
  // Lines starting with "Using " are dropped before the comparison.
  const std::vector<std::string> lines = log.messages(kobtest::notStartingWith("Using "));
  // The lines must match as written and in order, including the range of GetRevisions shown as
  // (2,-1-7).
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Enumerating branches in database lines",
                       "Getting branch info for branch=master",
                       "Getting branch info for branchid=2",
                       "Getting global current branch",
                       "Retrieving revisions for branchrange=(2,-1-7)",
                       "Creating branch f from branchrev=(2,2), author=ann, comment=c, authid=0",
                       "Set branch status of branch 2 in database lines to 1",
                       "Setting global current branch to branchid=2",
                       "Replacing branch range until revision 5 of branch f with snapshat branch s",
                       "Getting branch info for branch=f",
                       "Getting branch info for branch=s",
                       "Deleting branch master and all of its derived branches",
                       "Getting branch info for branch=master",
                   }));
}

// Each fixture runs once for every backend AllBackends lists, named by BackendParamName.
INSTANTIATE_TEST_SUITE_P(Databases, Branches, ::testing::ValuesIn(AllBackends()), BackendParamName);
INSTANTIATE_TEST_SUITE_P(Databases, Replace, ::testing::ValuesIn(AllBackends()), BackendParamName);

}  // namespace
}  // namespace kobservicetest
