// Reads of branches and revisions, branch status and the global branch, on
// every database present: a fresh database, and a history of commits on
// master and on branches made from older revisions.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "historydatabase.h"

namespace kobdbtest {
namespace {

using Ids = std::vector<int>;

// Pairs each change's name with its card and sorts them, so comparisons do not depend on the order
// in which the rows come back.
std::vector<std::pair<std::wstring, int>> Changes(const kob::Revision& revision) {
  std::vector<std::pair<std::wstring, int>> changes;
  for (const auto& change : revision.changes) changes.emplace_back(change.name, change.card);
  std::sort(changes.begin(), changes.end());
  return changes;
}

using BranchQueryTest = HistoryTest;

TEST_P(BranchQueryTest, FreshDatabaseHasSystemAndMaster) {
  std::vector<kob::BranchInfo> branches(1);  // appended to, not cleared
  ASSERT_EQ(app_->GetBranches(false, branches), 1) << Error();
  // Three entries: the one placed beforehand plus the two branches of a fresh database.
  ASSERT_EQ(branches.size(), 3u);
  std::map<int, kob::BranchInfo> byId;
  // Index 1 skips the entry placed beforehand; keying by id makes the check independent of the
  // order of the returned rows.
  for (std::size_t i = 1; i < branches.size(); ++i) byId[branches[i].id] = branches[i];
  ASSERT_EQ(byId.size(), 2u);
  const struct {
    int id;
    const wchar_t* name;
    int parentBranch, parentRev;
  } expected[] = {{1, L"system", 2, 2}, {2, L"master", 1, 1}};
  // Each branch's parent row is the other's row: system's parent is (2, 2) and master's is (1, 1).
  for (const auto& e : expected) {
    SCOPED_TRACE(e.id);
    const kob::BranchInfo& info = byId.at(e.id);
    EXPECT_EQ(info.name, e.name);
    // With no commits yet, each branch row is its own latest row, so the head equals the id.
    EXPECT_EQ(info.head, e.id);
    EXPECT_TRUE(info.active);
    EXPECT_EQ(info.authId, 1);
    EXPECT_EQ(info.parentRev.branch, e.parentBranch);
    EXPECT_EQ(info.parentRev.rev, e.parentRev);
    EXPECT_EQ(info.info.author, L"system");
    EXPECT_FALSE(info.ctime.empty());
  }

  std::vector<kob::Revision> revisions;
  // 2147483647 serves as an open upper bound, so the range 1 to it covers everything master can
  // see.
  ASSERT_EQ(app_->GetBranchRevisions(2, 1, 2147483647, revisions), 1) << Error();
  ASSERT_EQ(revisions.size(), 1u);
  EXPECT_EQ(revisions[0].branchRev.branch, 2);
  EXPECT_EQ(revisions[0].branchRev.rev, 2);
  EXPECT_EQ(revisions[0].parentRev.rev, 1);
  EXPECT_EQ(revisions[0].catid, 1);
  // Master's one revision has no revdatamap rows, yet it still reports one change, with an empty
  // name and card 0.
  EXPECT_EQ(Changes(revisions[0]), (std::vector<std::pair<std::wstring, int>>{{L"", 0}}));

  kob::BranchInfo global;
  ASSERT_EQ(app_->GetGlobalBranch(global), 1) << Error();
  // A fresh database reports master as the global branch.
  EXPECT_EQ(global.id, 2);
  EXPECT_EQ(global.name, L"master");
}

TEST_P(BranchQueryTest, BranchesSeeTheirParentsUpToTheBranchPoint) {
  const int m1 = Commit(2);
  const int m2 = Commit(2);
  const int feature = Branch(m1, L"feature");
  const int f1 = Commit(feature);
  const int m3 = Commit(2);
  const int deep = Branch(f1, L"deep");
  const int d1 = Commit(deep);
  ASSERT_FALSE(HasFailure());

  // Master sees only its own rows; the branch rows feature and deep are not among them.
  EXPECT_EQ(Visible(2), (Ids{2, m1, m2, m3}));
  // Feature sees master only up to its branch point m1, so m2 and m3 stay hidden.
  EXPECT_EQ(Visible(feature), (Ids{2, m1, feature, f1}));
  EXPECT_EQ(Visible(deep), (Ids{2, m1, feature, f1, deep, d1}));
  // Deep's reads come in three pieces: master from row 2 to m1, feature from its head row to f1,
  // and deep itself open-ended.
  EXPECT_EQ(Segments(deep),
            (std::vector<Segment>{
                {deep, 2, 2, m1}, {deep, feature, feature, f1}, {deep, deep, deep, 2147483647}}));

  // The head is the latest row on the branch itself.
  const struct { int branch, head; } heads[] = {{2, m3}, {feature, f1}, {deep, d1}};
  for (const auto& h : heads) {
    kob::BranchInfo info;
    ASSERT_EQ(app_->GetBranchInfoById(h.branch, info), 1) << Error();
    EXPECT_EQ(info.head, h.head) << h.branch;
  }

  // A range cuts every segment.
  std::vector<kob::Revision> revisions;
  // Ids rise m1 < m2 < feature < f1 < m3 < deep < d1. So the window m2..deep drops master's piece,
  // which ends at m1, keeps feature and f1, and ends at deep's head row.
  ASSERT_EQ(app_->GetBranchRevisions(deep, m2, deep, revisions), 1) << Error();
  Ids ids;
  for (const auto& r : revisions) ids.push_back(r.branchRev.rev);
  EXPECT_EQ(ids, (Ids{feature, f1, deep}));
  // Entry 1 is f1. Its parent is feature's head row, and its author and comment are the ones the
  // Commit helper writes.
  const kob::Revision& commit = revisions[1];
  EXPECT_EQ(commit.branchRev.branch, feature);
  EXPECT_EQ(commit.parentRev.branch, feature);
  EXPECT_EQ(commit.parentRev.rev, feature);
  EXPECT_EQ(commit.info.author, L"tester");
  EXPECT_EQ(commit.info.comment, L"commit");
  EXPECT_EQ(commit.catid, 1);

  revisions.clear();
  // A window above every row still succeeds; it just returns no revisions.
  ASSERT_EQ(app_->GetBranchRevisions(deep, d1 + 1, d1 + 100, revisions), 1) << Error();
  EXPECT_TRUE(revisions.empty());

  kob::BranchInfo info;
  // Maps a revision to the branch that holds it, here f1 to feature, along with feature's branch
  // point on master.
  ASSERT_EQ(app_->GetRevisionBranch(f1, info), 1) << Error();
  EXPECT_EQ(info.id, feature);
  EXPECT_EQ(info.name, L"feature");
  EXPECT_EQ(info.head, f1);
  EXPECT_EQ(info.parentRev.branch, 2);
  EXPECT_EQ(info.parentRev.rev, m1);
}

TEST_P(BranchQueryTest, ChangeCountsPerRevisionAndRange) {
  const int m1 = Commit(2);
  const int feature = Branch(m1, L"feature");
  const int f1 = Commit(feature);
  const int m2 = Commit(2);
  ASSERT_FALSE(HasFailure());
  const struct {
    int revision;
    const wchar_t* identifier;
    int card, elementSet;
  } counts[] = {{m1, L"a", 1, 0},
                {f1, L"a", 3, 0},
                {f1, L"b", 2, 0},
                {f1, L"Colors", 4, 1},
                {m2, L"a", 7, 0}};
  // The identifier is bound as parameter :1, while the numbers are spliced into the statement
  // text.
  for (const auto& c : counts)
    Exec(L"insert into " + Q(L"revdatamap") + L" (revid, identifier, card, elementset) values (" +
             std::to_wstring(c.revision) + L", :1, " + std::to_wstring(c.card) + L", " +
             std::to_wstring(c.elementSet) + L")",
         {c.identifier});

  std::vector<kob::Revision> revisions;
  ASSERT_EQ(app_->GetBranchRevisions(feature, f1, f1, revisions), 1) << Error();
  ASSERT_EQ(revisions.size(), 1u);
  // The changes of a single revision include rows of every elementset; Colors is elementset 1 and
  // still appears.
  EXPECT_EQ(Changes(revisions[0]),
            (std::vector<std::pair<std::wstring, int>>{{L"Colors", 4}, {L"a", 3}, {L"b", 2}}));

  // Assigns each row's card instead of adding it up, so the sums below only hold because the
  // service already returns one summed row per identifier.
  auto dataMap = [&](int branch, int low, int high, int elementSet) {
    std::vector<IdentifierCardinality> rows;
    EXPECT_EQ(app_->GetBranchRevDataMap(branch, low, high, elementSet, rows), 1) << Error();
    std::map<std::wstring, int> sums;
    for (const auto& row : rows) {
      EXPECT_EQ(row.order, 0);
      EXPECT_EQ(row.state, 0);
      EXPECT_EQ(row.slot, -1);
      sums[row.identifier] = row.card;
    }
    return sums;
  };
  using Sums = std::map<std::wstring, int>;
  // Feature sees m1's a=1 and f1's a=3 and b=2, giving a=4; m2's 7 lies past the branch point.
  EXPECT_EQ(dataMap(feature, 1, 2147483647, 0), (Sums{{L"a", 4}, {L"b", 2}}));
  // Elementset 1 selects only the Colors row.
  EXPECT_EQ(dataMap(feature, 1, 2147483647, 1), (Sums{{L"Colors", 4}}));
  // Master sums m1's 1 and m2's 7 into 8; f1's rows are not on master.
  EXPECT_EQ(dataMap(2, 1, 2147483647, 0), (Sums{{L"a", 8}}));
  // Nothing on feature lies above f1, so the result is empty.
  EXPECT_EQ(dataMap(feature, f1 + 1, 2147483647, 0), Sums{});
}

TEST_P(BranchQueryTest, LookupsAndTheirErrors) {
  const int m1 = Commit(2);
  // The name holds quotes, a statement separator, a comment marker and parameter text, so it
  // round-trips only if it is passed as a bound value.
  const std::wstring odd = L"o'brien\"; drop table rev; -- :1";
  const int branch = Branch(m1, odd);
  ASSERT_FALSE(HasFailure());

  kob::BranchInfo info;
  ASSERT_EQ(app_->GetBranchInfoByName(odd, info), 1) << Error();
  EXPECT_EQ(info.id, branch);
  EXPECT_EQ(info.name, odd);

  // A lookup that finds nothing says what it looked for.
  EXPECT_EQ(app_->GetBranchInfoByName(L"nope", info), 0);
  EXPECT_EQ(Error(), "There is no branch named nope");
  EXPECT_EQ(app_->GetRevisionBranch(12345, info), 0);
  EXPECT_EQ(Error(), "There is no revision 12345");
  // A revision row is not a branch, though its id names a row of rev.
  for (const int id : {12345, m1}) {
    kob::BranchInfo missing;
    EXPECT_EQ(app_->GetBranchInfoById(id, missing), 0) << id;
    EXPECT_EQ(Error(), "There is no branch with id " + std::to_string(id));
    EXPECT_EQ(missing.id, 0);
  }
}

TEST_P(BranchQueryTest, BranchStatusTouchesOnlyHeadRows) {
  const int m1 = Commit(2);
  ASSERT_EQ(app_->SetBranchStatus(2, false), 1) << Error();
  // Called with a revision id, it still returns 1, but the next check shows that row's active
  // column stays null.
  ASSERT_EQ(app_->SetBranchStatus(m1, false), 1) << Error();
  EXPECT_EQ(Count(L"rev", L"id = " + std::to_wstring(m1) + L" and active is not null"), 0);

  auto names = [&](bool activeOnly) {
    std::vector<kob::BranchInfo> branches;
    EXPECT_EQ(app_->GetBranches(activeOnly, branches), 1) << Error();
    std::vector<std::wstring> out;
    for (const auto& b : branches) out.push_back(b.name);
    std::sort(out.begin(), out.end());
    return out;
  };
  // After master is deactivated, only system is listed as active.
  EXPECT_EQ(names(true), std::vector<std::wstring>{L"system"});
  EXPECT_EQ(names(false), (std::vector<std::wstring>{L"master", L"system"}));
  kob::BranchInfo master;
  ASSERT_EQ(app_->GetBranchInfoById(2, master), 1);
  EXPECT_FALSE(master.active);
}

TEST_P(BranchQueryTest, GlobalBranchMustBeABranch) {
  const int m1 = Commit(2);
  const int feature = Branch(m1, L"feature");
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(app_->SetGlobalBranch(feature), 1) << Error();
  kob::BranchInfo global;
  ASSERT_EQ(app_->GetGlobalBranch(global), 1) << Error();
  EXPECT_EQ(global.id, feature);
  EXPECT_EQ(global.name, L"feature");

  // A revision id, an unknown id and 0 are all refused with the same form of message.
  for (const int id : {m1, 12345, 0}) {
    EXPECT_EQ(app_->SetGlobalBranch(id), 0) << id;
    EXPECT_EQ(Error(),
              "Cannot set global branch: there is no branch with id " + std::to_string(id));
  }
  // The refused calls left the stored global branch at feature.
  EXPECT_EQ(Query(L"select branchid from " + Q(L"currentbranch")),
            (std::vector<Row>{{std::to_wstring(feature)}}));

  // What an outside change can leave behind.
  Exec(L"update " + Q(L"currentbranch") + L" set branchid = 999");
  EXPECT_EQ(app_->GetGlobalBranch(global), 0);
  EXPECT_EQ(Error(), "There is no branch with id 999");
  // With no row at all, the lookup fails with a different message.
  Exec(L"delete from " + Q(L"currentbranch"));
  EXPECT_EQ(app_->GetGlobalBranch(global), 0);
  EXPECT_EQ(Error(), "Current branch cannot be found");
}

TEST_P(BranchQueryTest, DatabaseErrorsAreKept) {
  // With revdatamap gone, both reads below must fail and keep a non-empty error.
  Exec(L"drop table " + Q(L"revdatamap"));
  std::vector<kob::Revision> revisions;
  EXPECT_EQ(app_->GetBranchRevisions(2, 1, 2147483647, revisions), 0);
  EXPECT_NE(Error(), "");
  std::vector<IdentifierCardinality> rows;
  EXPECT_EQ(app_->GetBranchRevDataMap(2, 1, 2147483647, 0, rows), 0);
  EXPECT_NE(Error(), "");
}

// Every test here runs once per backend that AllBackends returns.
INSTANTIATE_TEST_SUITE_P(Databases, BranchQueryTest, ::testing::ValuesIn(AllBackends()),
                         BackendParamName);

}  // namespace
}  // namespace kobdbtest
