// Which branches a deletion or a range replacement removes: the lists the
// service checks beforehand are exactly what the changes then remove, on
// every database present.
#include <algorithm>

#include <gtest/gtest.h>

#include "historydatabase.h"

namespace kobdbtest {
namespace {

using Ids = std::vector<int>;

// Compares the branch list before and after a removal against the list the service computed
// beforehand.
class BranchRemovalTest : public HistoryTest {
 protected:
  // The ids of every branch, sorted.
  Ids Branches() {
    std::vector<kob::BranchInfo> branches;
    EXPECT_EQ(app_->GetBranches(false, branches), 1) << Error();
    Ids ids;
    for (const auto& branch : branches) ids.push_back(branch.id);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  // `all` without `removed`.
  static Ids Without(Ids all, const Ids& removed) {
    // Erases every occurrence of each removed id.
    for (const int id : removed) all.erase(std::remove(all.begin(), all.end(), id), all.end());
    return all;
  }
};

TEST_P(BranchRemovalTest, DerivedBranchesAreWhatDeletionRemoves) {
  const int m1 = Commit(2);
  const int a = Branch(m1, L"a");
  const int a1 = Commit(a);
  const int b = Branch(a1, L"b");
  // c is made from a revision committed on b, so it derives from a through b.
  const int c = Branch(Commit(b), L"c");
  // Passing a branch id as the revision branches from a's head row.
  const int fromHead = Branch(a, L"from-head");
  const int sibling = Branch(m1, L"sibling");
  ASSERT_FALSE(HasFailure());

  Ids derived;
  ASSERT_EQ(app_->GetDerivedBranches(a, derived), 1) << Error();
  // Sibling, made from m1 on master, is not derived from a; a itself is in the list.
  EXPECT_EQ(derived, (Ids{a, b, c, fromHead}));
  Ids ofSibling{99};  // appended to
  ASSERT_EQ(app_->GetDerivedBranches(sibling, ofSibling), 1) << Error();
  // Results are appended after the existing 99, and a branch with no descendants lists only
  // itself.
  EXPECT_EQ(ofSibling, (Ids{99, sibling}));
  Ids none;
  ASSERT_EQ(app_->GetDerivedBranches(12345, none), 1) << Error();
  // An unknown id and a revision id both succeed and append nothing.
  ASSERT_EQ(app_->GetDerivedBranches(a1, none), 1) << Error();  // a revision, not a branch
  EXPECT_TRUE(none.empty());

  const Ids before = Branches();
  ASSERT_EQ(app_->DeleteBranch(a), 1) << Error();
  EXPECT_EQ(Branches(), Without(before, derived));
}

TEST_P(BranchRemovalTest, BranchesMadeInsideTheRangeAreWhatReplacementRemoves) {
  const int a = Branch(2, L"a");
  const int r1 = Commit(a);
  const int x = Branch(r1, L"x");
  const int y = Branch(Commit(x), L"y");
  const int r2 = Commit(a);
  const int v = Branch(r2, L"v");
  const int fromHead = Branch(a, L"from-head");
  const int r = Commit(a);
  const int atR = Branch(r, L"at-r");
  const int after = Branch(Commit(a), L"after");
  const int snapshot = Branch(2, L"snapshot");
  Commit(snapshot);
  ASSERT_FALSE(HasFailure());

  Ids inRange;
  ASSERT_EQ(app_->GetBranchesMadeInRange(a, r, inRange), 1) << Error();
  // x is made from r1, y from x's commit and v from r2. from-head (the head row), at-r (made at r)
  // and after (past r) fall outside the range.
  EXPECT_EQ(inRange, (Ids{x, y, v}));
  Ids upToR2;
  ASSERT_EQ(app_->GetBranchesMadeInRange(a, r2, upToR2), 1) << Error();
  // v, made at r2 itself, is excluded, so the range stops short of its end revision.
  EXPECT_EQ(upToR2, (Ids{x, y}));
  (void)fromHead, (void)atR, (void)after;

  const Ids before = Branches();
  ASSERT_EQ(app_->ReplaceBranchRangeWithSnapshot(a, r, snapshot), 1) << Error();
  // The replacement also removes the snapshot branch.
  inRange.push_back(snapshot);
  EXPECT_EQ(Branches(), Without(before, inRange));
}

TEST_P(BranchRemovalTest, OnMasterTheSnapshotBranchIsNotInsideTheRange) {
  const int m1 = Commit(2);
  const int q = Branch(m1, L"q");
  const int snapshot = Branch(2, L"snapshot");
  const int m2 = Commit(2);
  Branch(m2, L"at-m2");
  ASSERT_FALSE(HasFailure());
  Ids inRange;
  ASSERT_EQ(app_->GetBranchesMadeInRange(2, m2, inRange), 1) << Error();
  // snapshot is made from master's row 2, which is not inside the range, and at-m2 is made at the
  // range's end, so only q counts.
  EXPECT_EQ(inRange, (Ids{q}));
  (void)snapshot;
}

INSTANTIATE_TEST_SUITE_P(Databases, BranchRemovalTest, ::testing::ValuesIn(AllBackends()),
                         BackendParamName);

}  // namespace
}  // namespace kobdbtest
