// Creating branches, adding revisions and deleting branches with every
// branch derived from them, on every database present.
#include <gtest/gtest.h>

#include "historydatabase.h"

namespace kobdbtest {
namespace {

using Ids = std::vector<int>;
// The largest int, used in the expected segments as the still-open end of a branch's last range.
constexpr int kOpen = 2147483647;

using BranchChangeTest = HistoryTest;

// On a fresh database the first branch from master gets id 3, which is also its head row; it gets
// profile 1 and records master's revision 2 as its branch point.
TEST_P(BranchChangeTest, BranchFromMasterOnFreshDatabase) {
  kob::BranchInfo info;
  ASSERT_EQ(app_->CreateBranch(2, L"first", L"ann", L"why", info), 1) << Error();
  EXPECT_EQ(info.id, 3);
  EXPECT_EQ(info.name, L"first");
  EXPECT_EQ(info.parentRev.branch, 2);
  EXPECT_EQ(info.parentRev.rev, 2);
  EXPECT_EQ(info.head, 3);
  EXPECT_TRUE(info.active);
  EXPECT_EQ(info.authId, 1);
  EXPECT_EQ(info.info.author, L"ann");
  EXPECT_EQ(info.info.comment, L"why");
  // The expected segments give branch 3 master's revision 2 and then its own rows from 3 on, left
  // open with kOpen.
  EXPECT_EQ(Segments(3), (std::vector<Segment>{{3, 2, 2, 2}, {3, 3, 3, kOpen}}));
  EXPECT_EQ(Query(L"select branchid, parentbranch, parentrev from " + Q(L"rev") + L" where id = 3"),
            (std::vector<Row>{{L"3", L"2", L"2"}}));
}

// Branch points that a fixed provisional parent cannot serve: a second
// branch from the same revision, a branch after branch 3 is gone, and
// branches from revisions that already have a successor.
TEST_P(BranchChangeTest, AnyBranchPointCanBeBranchedAgain) {
  const int one = Branch(2, L"one");
  const int two = Branch(2, L"two");
  ASSERT_EQ(one, 3);
  ASSERT_EQ(app_->DeleteBranch(one), 1) << Error();
  const int three = Branch(2, L"three");
  // s1 gets a successor on the system branch before from-system branches off it, so s1 is no
  // longer that branch's latest row.
  const int s1 = Commit(1);
  Commit(1);
  const int fromSystem = Branch(s1, L"from-system");
  const int m1 = Commit(2);
  const int m2 = Commit(2);
  const int fromMaster = Branch(m1, L"from-master");
  const int fromMasterAgain = Branch(m1, L"from-master-again");
  ASSERT_FALSE(HasFailure());

  const struct {
    int branch;
    Ids visible;
  } cases[] = {{two, {2, two}},
               {three, {2, three}},
               {fromSystem, {1, s1, fromSystem}},
               {fromMaster, {2, m1, fromMaster}},
               {fromMasterAgain, {2, m1, fromMasterAgain}}};
  // Each branch sees its parent's chain up to the branch point and then its own head row, so the
  // entry before the head is the parent revision: {2, m1, fromMaster} gives m1.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.branch);
    EXPECT_EQ(Visible(c.branch), c.visible);
    kob::BranchInfo info;
    ASSERT_EQ(app_->GetBranchInfoById(c.branch, info), 1) << Error();
    EXPECT_EQ(info.head, c.branch);
    EXPECT_EQ(info.parentRev.rev, c.visible[c.visible.size() - 2]);
  }
  // Master sees only its own rows; the branches taken from m1 add nothing to it.
  EXPECT_EQ(Visible(2), (Ids{2, m1, m2}));
  // Every head row ends up naming itself and its branch point.
  EXPECT_EQ(Count(L"rev", L"parentrev is null or parentbranch is null"), 0);
}

// A branch created without a profile takes its parent branch's profile, here Readers, set on
// master after m1; a profile put in the info beforehand is kept.
TEST_P(BranchChangeTest, ProfileOfNewBranch) {
  kob::AuthorizationProfile readers;
  readers.name = L"Readers";
  readers.authorizations.resize(1);
  readers.authorizations[0].role = -1;
  readers.authorizations[0].category = 1;
  readers.authorizations[0].permission = 0x80;
  ASSERT_EQ(app_->AddAuthorizationProfile(readers), 1) << Error();
  const int m1 = Commit(2);
  ASSERT_EQ(app_->SetBranchAuthorization(2, readers.id), 1) << Error();

  kob::BranchInfo inherits, explicitProfile;
  ASSERT_EQ(app_->CreateBranch(m1, L"inherits", L"a", L"c", inherits), 1) << Error();
  EXPECT_EQ(inherits.authId, readers.id);
  explicitProfile.authId = 1;
  ASSERT_EQ(app_->CreateBranch(m1, L"explicit", L"a", L"c", explicitProfile), 1) << Error();
  EXPECT_EQ(explicitProfile.authId, 1);
}

// A refused creation names the branch and says why, and leaves nothing.
TEST_P(BranchChangeTest, FailedCreationLeavesNothing) {
  // gone's commit onGone disappears with gone, so branching from it later reports that revision as
  // missing.
  Branch(2, L"taken");
  const int gone = Branch(2, L"gone");
  const int onGone = Commit(gone);
  ASSERT_EQ(app_->DeleteBranch(gone), 1) << Error();
  // The row and segment counts taken here must be unchanged after all four refusals.
  const int rows = Count(L"rev");
  const int segments = Count(L"revbranchmap");
  const struct {
    int parent;
    std::wstring name;
    std::string text;
  } cases[] = {
      {2, L"taken", "Cannot create branch taken: a branch of that name exists already"},
      {12345, L"nowhere", "Cannot create branch nowhere: There is no revision 12345"},
      {onGone, L"orphan",
       "Cannot create branch orphan: There is no revision " + std::to_string(onGone)},
      {2, std::wstring(L"a\0b", 3), "Branch name must not hold a NUL character"},
  };
  // Each case must fail with exactly its message; the NUL case is built with an explicit length of
  // 3 so the name really contains the NUL, and its message does not repeat the name.
  for (const auto& c : cases) {
    kob::BranchInfo info;
    EXPECT_EQ(app_->CreateBranch(c.parent, c.name, L"a", L"c", info), 0) << c.text;
    EXPECT_EQ(Error(), c.text);
  }
  EXPECT_EQ(Count(L"rev"), rows);
  EXPECT_EQ(Count(L"revbranchmap"), segments);
}

// The third argument is the revision the new one follows, here the branch's head row, so the new
// row records branch as both its parent branch and parent revision and gets a higher id.
TEST_P(BranchChangeTest, AddRevisionFollowsOneParentOnce) {
  kob::CategoryInfo category;
  category.name = L"Demand";
  ASSERT_EQ(app_->CreateCategory(category), 1) << Error();
  const int branch = Branch(2, L"work");
  kob::Revision revision;
  revision.changes.resize(1);  // left as it was
  const std::wstring comment = L"it's :2 done";
  ASSERT_EQ(app_->AddRevision(category.id, branch, branch, L"bo", comment, revision), 1) << Error();
  EXPECT_GT(revision.branchRev.rev, branch);
  EXPECT_EQ(revision.branchRev.branch, branch);
  EXPECT_EQ(revision.parentRev.branch, branch);
  EXPECT_EQ(revision.parentRev.rev, branch);
  EXPECT_EQ(revision.info.author, L"bo");
  EXPECT_EQ(revision.info.comment, comment);
  EXPECT_EQ(revision.catid, category.id);
  EXPECT_FALSE(revision.ctime.empty());
  EXPECT_EQ(revision.changes.size(), 1u);
  EXPECT_EQ(Query(L"select branchid, parentbranch, parentrev, catid, comment from " + Q(L"rev") +
                  L" where id = " + std::to_wstring(revision.branchRev.rev)),
            (std::vector<Row>{{std::to_wstring(branch), std::to_wstring(branch),
                               std::to_wstring(branch), std::to_wstring(category.id), comment}}));

  // Following the same head row a second time is refused, so the branch keeps two rows: its head
  // and the one commit.
  kob::Revision again;
  EXPECT_EQ(app_->AddRevision(category.id, branch, branch, L"bo", L"fork", again), 0);
  EXPECT_NE(Error(), "");
  EXPECT_EQ(Count(L"rev", L"branchid = " + std::to_wstring(branch)), 2);
}

// Each call names one missing referent; all three are refused on every backend and no rev row is
// left behind.
TEST_P(BranchChangeTest, ForeignKeysAreEnforcedOnEveryDatabase) {
  const int rows = Count(L"rev");
  kob::Revision revision;
  // No branch 999, no revision 999, no category 999.
  EXPECT_EQ(app_->AddRevision(1, 999, 2, L"bo", L"", revision), 0);
  EXPECT_NE(Error(), "");
  EXPECT_EQ(app_->AddRevision(1, 2, 999, L"bo", L"", revision), 0);
  EXPECT_NE(Error(), "");
  EXPECT_EQ(app_->AddRevision(999, 2, 2, L"bo", L"", revision), 0);
  EXPECT_NE(Error(), "");
  EXPECT_EQ(Count(L"rev"), rows);
}

// A branch with a branch made from one of its commits and one made from its
// head row, beside a sibling made from the same master revision; a data
// table, an element space with labels and one of plain integers.
class BranchDeletionTest : public HistoryTest {
 protected:
  // Builds the tree only after the base setup, returning early if it was skipped or failed fatally
  // so no calls are made on an unusable database.
  void SetUp() override {
    HistoryTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // m1 on master; doomed from m1 with commit b1; child from b1 with c1; from-head from doomed's
    // head row; sibling from m1 with s1.
    m1 = Commit(2);
    doomed = Branch(m1, L"doomed");
    b1 = Commit(doomed);
    child = Branch(b1, L"child");
    c1 = Commit(child);
    fromHead = Branch(doomed, L"from-head");
    sibling = Branch(m1, L"sibling");
    s1 = Commit(sibling);
    ASSERT_FALSE(HasFailure());

    // Each test table gets an id column and a revid column referencing rev(id), tying its rows to
    // revisions the deletion may remove.
    const std::wstring revid = app_->IdColumnDefinition() + L"revid " + app_->IntegerType() +
                               L" not null references " + Q(L"rev") + L"(id), ";
    Exec(L"create table " + Q(L"data_price_1") + L"(" + revid + L"i integer, price integer)");
    Exec(L"create table " + Q(L"ns_Colors") + L"(" + revid + L"name_nc text, name text)");
    // The catmap and revdatadef rows belong to revision 1, outside the doomed subtree, so they
    // must survive the deletion.
    Exec(L"insert into " + Q(L"catmap") +
         L" (revid, catid, identifier, tablename, idrevid) values (1, 1, 'price', 'data_price_1', "
         L"1)");
    // "Years" is an integer element space: it has no namespace table.
    Exec(L"insert into " + Q(L"revdatadef") +
         L" (revid, identifier, idx, name, elementSpace, columnname) values "
         L"(1, 'price', 0, 'data_price_1', '', 'price'), (1, 'price', 1, 'i', 'Years', 'i'), "
         L"(1, 'Colors', 1, 'i', 'Colors', 'i')");
    // Each of these five rows gets one price row, one Colors label and one revdatamap row, so the
    // counts after deletion show which of them went.
    for (const int revision : {m1, b1, c1, fromHead, s1}) {
      const std::wstring r = std::to_wstring(revision);
      Exec(L"insert into " + Q(L"data_price_1") + L" (revid, i, price) values (" + r + L", 1, " +
           r + L")");
      Exec(L"insert into " + Q(L"ns_Colors") + L" (revid, name_nc, name) values (" + r + L", 'c" +
           r + L"', 'C" + r + L"')");
      Exec(L"insert into " + Q(L"revdatamap") + L" (revid, identifier, card, elementset) values (" +
           r + L", 'price', 1, 0)");
    }
  }

  int m1 = 0, doomed = 0, b1 = 0, child = 0, c1 = 0, fromHead = 0, sibling = 0, s1 = 0;
};

TEST_P(BranchDeletionTest, RemovesTheBranchAndEverythingDerived) {
  ASSERT_EQ(app_->DeleteBranch(doomed), 1) << Error();

  // gone lists doomed, its commit b1, the child branch and its commit c1, and from-head: the five
  // rows derived from doomed.
  const std::wstring gone = L"(" + std::to_wstring(doomed) + L"," + std::to_wstring(b1) + L"," +
                            std::to_wstring(child) + L"," + std::to_wstring(c1) + L"," +
                            std::to_wstring(fromHead) + L")";
  EXPECT_EQ(Count(L"rev", L"id in " + gone), 0);
  EXPECT_EQ(Count(L"rev"), 5);  // system, master, m1, sibling, s1
  EXPECT_EQ(Count(L"revbranchmap", L"branchid in " + gone), 0);
  EXPECT_EQ(Count(L"data_price_1", L"revid in " + gone), 0);
  // Of the five price rows only m1's and s1's remain; revdatamap likewise keeps 2.
  EXPECT_EQ(Count(L"data_price_1"), 2);
  EXPECT_EQ(Count(L"revdatamap", L"revid in " + gone), 0);
  EXPECT_EQ(Count(L"revdatamap"), 2);
  // Labels stay, now introduced by the system branch's head row.
  EXPECT_EQ(Count(L"ns_Colors"), 5);
  // The three labels written at b1, c1 and from-head now carry revid 1; those of m1 and s1 keep
  // theirs.
  EXPECT_EQ(Count(L"ns_Colors", L"revid = 1"), 3);
  EXPECT_EQ(Count(L"catmap"), 1);
  EXPECT_EQ(Count(L"revdatadef"), 3);

  // sibling, made from the same m1, still sees master up to m1 and then its own rows.
  EXPECT_EQ(Visible(sibling), (Ids{2, m1, sibling, s1}));
  EXPECT_EQ(Visible(2), (Ids{2, m1}));
  kob::BranchInfo info;
  EXPECT_EQ(app_->GetBranchInfoByName(L"child", info), 0);
  // The freed names and ids do not stand in the way of new branches.
  EXPECT_GT(Branch(m1, L"doomed"), s1);
}

// The branch holding the highest ids is deleted: its id and its revision
// numbers are never handed out again, so a reader holding them finds nothing
// rather than another branch's data.
TEST_P(BranchDeletionTest, IdsOfADeletedBranchAreNeverGivenAgain) {
  // last is branched after every other row, so its id and its commit's are the highest; after its
  // deletion, next and its commit must still be numbered above lastCommit.
  const int last = Branch(s1, L"last");
  const int lastCommit = Commit(last);
  ASSERT_EQ(app_->DeleteBranch(last), 1) << Error();
  const int next = Branch(s1, L"next");
  const int nextCommit = Commit(next);
  EXPECT_GT(next, lastCommit);
  EXPECT_GT(nextCommit, next);
  kob::BranchInfo info;
  EXPECT_EQ(app_->GetBranchInfoById(last, info), 0);
  EXPECT_EQ(
      Count(L"rev", L"id in (" + std::to_wstring(last) + L"," + std::to_wstring(lastCommit) + L")"),
      0);
}

TEST_P(BranchDeletionTest, UnknownBranchRemovesNothing) {
  const int rows = Count(L"rev"), segments = Count(L"revbranchmap"), data = Count(L"data_price_1");
  // Deleting an id with no branch reports success and leaves rev, revbranchmap and the data table
  // as they were.
  EXPECT_EQ(app_->DeleteBranch(12345), 1) << Error();
  EXPECT_EQ(Count(L"rev"), rows);
  EXPECT_EQ(Count(L"revbranchmap"), segments);
  EXPECT_EQ(Count(L"data_price_1"), data);
}

TEST_P(BranchDeletionTest, ForeignKeyChecksComeBackOnFailure) {
  if (client() != dbkit::MySQLClient)
    GTEST_SKIP() << "foreign-key checks are switched on MySQL only";
  // Reads @@foreign_key_checks through the application's own command, and so on its connection; -1
  // means no row came back.
  auto checks = [&] {
    app_->SetCommandText(L"select @@foreign_key_checks");
    app_->GetCommand()->execute();
    int value = -1;
    while (app_->GetCommand()->fetchNext()) value = app_->GetCommand()->field(1).asInt();
    return value;
  };
  // A trigger signalling SQLSTATE 45000 before any delete on rev makes DeleteBranch fail after it
  // has started; the setting must still read 1 afterwards.
  Exec(L"create trigger " + app_->QuoteName(schema(), 1) + L".refuse_delete before delete on " +
       Q(L"rev") + L" for each row signal sqlstate '45000' set message_text = 'deletion refused'");
  EXPECT_EQ(app_->DeleteBranch(doomed), 0);
  EXPECT_NE(Error().find("deletion refused"), std::string::npos);
  EXPECT_EQ(checks(), 1);

  // With the trigger gone the deletion succeeds, and the setting is 1 again on the success path
  // too.
  Exec(L"drop trigger " + app_->QuoteName(schema(), 1) + L".refuse_delete");
  EXPECT_EQ(app_->DeleteBranch(doomed), 1) << Error();
  EXPECT_EQ(checks(), 1);
}

// Both suites run once per backend from AllBackends, each instance named by BackendParamName.
INSTANTIATE_TEST_SUITE_P(Databases, BranchChangeTest, ::testing::ValuesIn(AllBackends()),
                         BackendParamName);
INSTANTIATE_TEST_SUITE_P(Databases, BranchDeletionTest, ::testing::ValuesIn(AllBackends()),
                         BackendParamName);

}  // namespace
}  // namespace kobdbtest
