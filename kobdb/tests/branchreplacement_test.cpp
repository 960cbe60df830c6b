// Replacing a range of a branch's history by a snapshot revision, on every
// database present: what stays of the history, where the snapshot's rows and
// labels go, that every branch reads afterwards what it read before, and the
// calls that are refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "identifierdatabase.h"

namespace kobdbtest {
namespace {

using Rows = std::vector<Row>;
using Ids = std::vector<int>;
using MDI = MultiDimensionalIdentifier;
constexpr int kOpen = 2147483647;

// Enters the identifiers' data tables as the content of category 1 at
// `revision`, where a replace finds them.
int SetContent(ApplicationDatabase& app, int revision, const std::vector<const MDI*>& identifiers) {
  kob::CategoryInfo category;
  category.id = 1;
  category.revision = revision;
  for (const MDI* id : identifiers) {
    kob::IdentifierTableInfo table;
    table.name = id->name;
    table.tableName = id->dataTable;
    table.revision = id->definitionRevision;
    category.identifiers.push_back(table);
  }
  return app.SetCategoryContent(category);
}

// Master's revision m writes North and South after a branch that wrote them
// earlier was deleted, so free row ids lie below master's rows. Branch
// `target` from m with revisions a1, a2, r (the revision to keep) and later
// a4; branch `child` from a2 (folded away), `fromR` from r and `fromHead`
// from the head row (both kept; they see m's rows); the snapshot branch, made
// last from master's revision 2, commits the state that `target` has at r.
class ReplaceTest : public IdentifierTest {
 protected:
  void SetUp() override {
    IdentifierTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const int sys = Commit(1);
    regions = MakeElementSpace(L"Regions", sys);
    const auto labels = AddLabels(*regions, sys, {L"North", L"South"});
    ASSERT_EQ(labels.size(), 2u);
    N = labels[0], S = labels[1];
    price = MakeIdentifier(L"Price", {Index(*regions)}, MDI::kDouble, sys);
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(SetContent(*app_, sys, {regions.get(), price.get()}), 1) << Error();

    // A row of a branch that stays keeps the freed ids below the next ones
    // (SQLite would hand out the ids above the largest one again).
    const int early = Branch(2, L"early");
    Write(*price, Commit(early), {N, S}, {1, 1});
    keep = Branch(2, L"keep");
    Write(*price, Commit(keep), {N}, {99});
    ASSERT_EQ(app_->DeleteBranch(early), 1) << Error();
    m = Commit(2);
    Write(*price, m, {N, S}, {10, 20});

    target = Branch(m, L"target");
    a1 = Commit(target);
    Write(*price, a1, {N}, {1});
    west = AddLabels(*regions, a1, {L"West"}).at(0);
    a2 = Commit(target);
    Write(*price, a2, {N, S}, {2, 5});
    child = Branch(a2, L"child");
    Write(*price, Commit(child), {N}, {7});
    r = Commit(target);
    Write(*price, r, {S}, {6});
    fromR = Branch(r, L"fromR");
    Write(*price, Commit(fromR), {S}, {8});
    fromHead = Branch(target, L"fromHead");
    a4 = Commit(target);
    Write(*price, a4, {N}, {3});
    snapshot = Branch(2, L"snapshot");
    s1 = Commit(snapshot);
    Write(*price, s1, {N, S}, {2, 6});
    AddLabels(*regions, s1, {L"West"});
    // A label without membership, as a default value adds it.
    std::vector<std::wstring> snowyLabel{L"Snowy"};
    std::vector<int> numbers{0}, map{0};
    int count = 0;
    regions->BindDatabase(db());
    ASSERT_EQ(regions->AddLabelsToNS(s1, snowyLabel, numbers, map, false, count), 1) << Error();
    regions->UnbindDatabase();
    snowy = map[0];
    ASSERT_FALSE(HasFailure());
  }

  // (tuple, value) of every row a snapshot of the branch up to `high` holds.
  Rows Values(MDI& id, int branch, int high = kOpen) {
    std::vector<int> tuples, ints, revisions;
    std::vector<double> doubles;
    std::vector<std::wstring> strings;
    id.BindDatabase(db());
    EXPECT_EQ(id.PrepareDataRetrieval(branch, 1, high, true, false, 0), 1) << Error();
    EXPECT_GE(id.FetchData(tuples, ints, doubles, strings, revisions), 0) << Error();
    id.UnbindDatabase();
    Rows rows;
    for (std::size_t k = 0; k < revisions.size(); ++k)
      rows.push_back({std::to_wstring(tuples[k]), id.valueKind == MDI::kDouble
                                                      ? std::to_wstring(doubles[k])
                                                      : std::to_wstring(ints[k])});
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  // Every branch's snapshot of both tables, and of the target up to r.
  std::map<std::wstring, Rows> Everything() {
    std::vector<kob::BranchInfo> branches;
    EXPECT_EQ(app_->GetBranches(false, branches), 1) << Error();
    std::map<std::wstring, Rows> all;
    for (const auto& branch : branches) {
      all[branch.name + L" price"] = Values(*price, branch.id);
      all[branch.name + L" regions"] = Values(*regions, branch.id);
    }
    all[L"target at r"] = Values(*price, target, r);
    return all;
  }

  // The rows of every table the replace may change.
  std::map<std::wstring, Rows> Contents() {
    std::map<std::wstring, Rows> all;
    for (const std::wstring table :
         {L"rev", L"revbranchmap", L"revdatamap", price->dataTable.c_str(),
          regions->dataTable.c_str(), regions->NamespaceTable().c_str()})
      all[table] = Query(L"select * from " + Q(table) + L" order by 1");
    for (const auto& row : Query(L"select distinct tablename from " + Q(L"catmap")))
      all[row.at(0)] = Query(L"select * from " + Q(row.at(0)) + L" order by 1");
    return all;
  }

  int Replace(int branch, int revision, int snapshotBranch) {
    EXPECT_EQ(app_->BeginTransaction(), 1) << Error();
    const int result = app_->ReplaceBranchRangeWithSnapshot(branch, revision, snapshotBranch);
    if (result == 1)
      EXPECT_EQ(app_->CommitTransaction(), 1) << Error();
    else
      EXPECT_EQ(app_->RollbackTransaction(), 1);
    return result;
  }

  std::wstring T(int n) const { return std::to_wstring(n); }
  Rows PriceRows() {
    return Query(L"select id, revid, " + Cols({L"Regions", L"Price"}) + L" from " +
                 Q(price->dataTable) + L" order by id");
  }

  int keep = 0, m = 0, target = 0, a1 = 0, a2 = 0, child = 0, r = 0, fromR = 0, fromHead = 0,
      a4 = 0;
  int snapshot = 0, s1 = 0;
  int N = 0, S = 0, west = 0, snowy = 0;
  std::shared_ptr<SetIdentifier> regions;
  std::shared_ptr<MDI> price;
};

TEST_P(ReplaceTest, FoldsTheRangeIntoTheSnapshotRevision) {
  const Rows before = PriceRows();
  ASSERT_EQ(Replace(target, r, snapshot), 1) << Error();

  EXPECT_EQ(
      Query(L"select id from " + Q(L"rev") + L" where branchid = " + T(target) + L" order by id"),
      (Rows{{T(target)}, {T(r)}, {T(a4)}}));
  EXPECT_EQ(
      Query(L"select parentbranch, parentrev, comment from " + Q(L"rev") + L" where id = " + T(r)),
      (Rows{{T(target), T(target), L"Snapshot commit to replace previous retired commits"}}));
  EXPECT_EQ(
      Query(L"select parentbranch, parentrev from " + Q(L"rev") + L" where id = " + T(target)),
      (Rows{{L"2", L"2"}}));
  EXPECT_EQ(Segments(target),
            (std::vector<Segment>{{target, 2, 2, 2}, {target, target, target, kOpen}}));
  // The branch made inside the range and the snapshot branch are gone.
  for (const int gone : {child, snapshot}) {
    EXPECT_EQ(Count(L"rev", L"branchid = " + T(gone)), 0) << gone;
    EXPECT_EQ(Segments(gone), std::vector<Segment>{}) << gone;
  }
  EXPECT_EQ(Visible(fromR), (Ids{2, m, target, r, fromR, fromR + 1}));
  EXPECT_EQ(Visible(fromHead), (Ids{2, m, target, fromHead}));

  // Rows by id: keep's, m's North and South, a1's, a2's two, child's, r's,
  // fromR's, a4's and the snapshot's two. The snapshot's rows took the
  // lowest freed ids above m's rows of their tuples (fromR still reads m's
  // rows beneath r), not the lower ones the deleted branch freed; the rows of
  // later revisions kept theirs.
  const Rows after = PriceRows();
  ASSERT_EQ(before.size(), 12u);
  EXPECT_EQ(after, (Rows{before[0],
                         before[1],
                         before[2],
                         {before[3][0], T(r), T(S), L"6"},
                         {before[4][0], T(r), T(N), L"2"},
                         before[8],
                         before[9]}));
  EXPECT_EQ(Count(L"revdatamap", L"revid = " + T(r) + L" and identifier = 'Price'"), 1);
  // Labels first added in the range or on the snapshot now count as r's.
  EXPECT_EQ(Query(L"select revid from " + Q(regions->NamespaceTable()) + L" where id in (" +
                  T(west) + L"," + T(snowy) + L")"),
            (Rows{{T(r)}, {T(r)}}));
}

TEST_P(ReplaceTest, EveryBranchReadsWhatItReadBefore) {
  auto before = Everything();
  before.erase(L"child price");  // folded away with the range
  before.erase(L"child regions");
  before.erase(L"snapshot price");
  before.erase(L"snapshot regions");
  ASSERT_EQ(before.at(L"target at r"),
            (Rows{{T(N), std::to_wstring(2.0)}, {T(S), std::to_wstring(6.0)}}));
  // fromR reads a2's North over m's, and fromHead m's rows.
  ASSERT_EQ(before.at(L"fromR price"),
            (Rows{{T(N), std::to_wstring(2.0)}, {T(S), std::to_wstring(8.0)}}));
  ASSERT_EQ(before.at(L"fromHead price"),
            (Rows{{T(N), std::to_wstring(10.0)}, {T(S), std::to_wstring(20.0)}}));
  ASSERT_EQ(Replace(target, r, snapshot), 1) << Error();
  EXPECT_EQ(Everything(), before);
}

TEST_P(ReplaceTest, RefusedCallsChangeNothing) {
  const int other = Branch(2, L"other");
  const int foreign = Commit(other);
  Branch(s1, L"from-snapshot-of-other");  // gives `snapshot` a branch made from it
  const struct {
    int branch, revision, snapshotBranch;
    std::string text;
  } cases[] = {
      {target, foreign, snapshot, "Revision to replace by snapshot is not located on given branch"},
      {target, 123456, snapshot, "Revision to replace by snapshot is not located on given branch"},
      {target, target, other,
       "Revision to replace by snapshot must follow the head row of the branch"},
      {target, r, target, "Snapshot branch must differ from the branch whose range is replaced"},
      {target, r, a1, "Snapshot branch " + std::to_string(a1) + " does not exist"},
      {target, r, snapshot, "Snapshot branch must not have branches made from it"},
  };
  const Rows revs = Query(L"select * from " + Q(L"rev") + L" order by id");
  const Rows rows = PriceRows();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Replace(c.branch, c.revision, c.snapshotBranch), 0);
    EXPECT_EQ(Error(), c.text);
  }
  EXPECT_EQ(Query(L"select * from " + Q(L"rev") + L" order by id"), revs);
  EXPECT_EQ(PriceRows(), rows);
}

// The snapshot's rows go into ids the folded rows left free where those lie
// between what branches seeing r read beneath r and after it; where too few
// are free, or none lies there, the replace still folds the range and
// every branch reads what the history says.
class RenumberingTest : public ReplaceTest {
 protected:
  void SetUp() override {
    ReplaceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    extra = MakeIdentifier(L"Extra", {Index(*regions)}, MDI::kInteger, r);
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(SetContent(*app_, r, {extra.get()}), 1) << Error();
  }

  // Replaces target's range up to r by the snapshot inside a transaction,
  // reads Extra as the branches see it afterwards, and rolls back.
  std::map<std::wstring, Rows> ReadsAfterReplace() {
    std::map<std::wstring, Rows> reads;
    EXPECT_EQ(app_->BeginTransaction(), 1) << Error();
    const int result = app_->ReplaceBranchRangeWithSnapshot(target, r, snapshot);
    EXPECT_EQ(result, 1) << Error();
    if (result == 1) {
      reads[L"target at r"] = Values(*extra, target, r);
      reads[L"target"] = Values(*extra, target);
      reads[L"fromR"] = Values(*extra, fromR);
      reads[L"fromHead"] = Values(*extra, fromHead);
    }
    EXPECT_EQ(app_->RollbackTransaction(), 1);
    return reads;
  }

  std::shared_ptr<MDI> extra;
};

TEST_P(RenumberingTest, FoldsWhateverIdsAreFree) {
  const int childRevision = Commit(child);
  const struct Case {
    const char* what;
    std::vector<std::pair<int, Rows>> writes;  // (revision, {tuple, value}...) in this order
    Rows snapshotRows;
    Rows atR, targetHead, fromHeadReads;  // fromR reads what target reads at r
  } cases[] = {
      // No folded row of the table: no id is free (the plainest replace).
      {"the range wrote nothing",
       {{m, {{T(N), L"1"}, {T(S), L"2"}}}},
       {{T(N), L"1"}, {T(S), L"2"}},
       {{T(N), L"1"}, {T(S), L"2"}},
       {{T(N), L"1"}, {T(S), L"2"}},
       {{T(N), L"1"}, {T(S), L"2"}}},
      {"one folded row, three snapshot rows",
       {{r, {{T(N), L"1"}}}},
       {{T(N), L"1"}, {T(S), L"2"}, {T(west), L"3"}},
       {{T(N), L"1"}, {T(S), L"2"}, {T(west), L"3"}},
       {{T(N), L"1"}, {T(S), L"2"}, {T(west), L"3"}},
       {}},
      // The only free id comes from a folded row written after a4's row:
      // the snapshot's North must still lie below a4's.
      {"no free id below a later revision's row",
       {{a4, {{T(N), L"0"}}}, {childRevision, {{T(N), L"1"}}}},
       {{T(N), L"6"}},
       {{T(N), L"6"}},
       {{T(N), L"0"}},
       {}},
      // The only free id lies below m's row, which fromR reads beneath r:
      // the snapshot's North must still lie above it.
      {"no free id above what a branch made from r reads beneath it",
       {{childRevision, {{T(N), L"1"}}}, {m, {{T(N), L"2"}}}},
       {{T(N), L"6"}},
       {{T(N), L"6"}},
       {{T(N), L"6"}},
       {{T(N), L"2"}}},
  };
  ASSERT_FALSE(HasFailure());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Exec(L"delete from " + Q(extra->dataTable));
    const auto write = [&](int revision, const Rows& rows) {
      std::vector<int> tuples, values;
      for (const Row& row : rows) {
        tuples.push_back(std::stoi(row[0]));
        values.push_back(std::stoi(row[1]));
      }
      Write(*extra, revision, tuples, {}, values);
    };
    for (const auto& [revision, rows] : c.writes) write(revision, rows);
    write(s1, c.snapshotRows);
    const auto sorted = [](Rows rows) {
      std::sort(rows.begin(), rows.end());
      return rows;
    };
    const std::map<std::wstring, Rows> expected{{L"target at r", sorted(c.atR)},
                                                {L"target", sorted(c.targetHead)},
                                                {L"fromR", sorted(c.atR)},
                                                {L"fromHead", sorted(c.fromHeadReads)}};
    EXPECT_EQ(ReadsAfterReplace(), expected);
  }
}

TEST_P(ReplaceTest, OnMasterTheSegmentsOfFoldedBranchesGoToo) {
  const int m1 = Commit(2);
  Write(*price, m1, {N, S}, {8, 9});
  const int early = Branch(m1, L"fromM1");
  const int m2 = Commit(2);
  Write(*price, m2, {N}, {9});
  const int later = Branch(m2, L"later");
  const int fresh = Branch(2, L"fresh-snapshot");
  Write(*price, Commit(fresh), {N, S}, {2, 6});
  ASSERT_EQ(Replace(2, m2, fresh), 1) << Error();
  EXPECT_EQ(Segments(2), (std::vector<Segment>{{2, 2, 2, kOpen}}));
  EXPECT_EQ(Segments(early), std::vector<Segment>{});
  EXPECT_EQ(Count(L"rev", L"branchid = " + T(early) + L" or id = " + T(m1)), 0);
  EXPECT_EQ(Visible(later), (Ids{2, m2, later}));
  EXPECT_EQ(Values(*price, later),
            (Rows{{T(N), std::to_wstring(2.0)}, {T(S), std::to_wstring(6.0)}}));
}

// A snapshot taken without inactive data lacks what the target removed
// before r: members that left and values set back to their default, and
// values of elements that are no members. Master's revision m made North,
// South and East members with levels 1, 2 and none (the default -1);
// target, made from m, took South out (writing North's membership again),
// removed North's level and set South's to 3 at t1, and set South's to 5 at
// r; fromR, made from r, took South back in at f1. Each branch goes on
// reading those removals (none of master's rows shows through again), and
// East's level, which target read on master, now comes from r.
class InactiveDataTest : public IdentifierTest {
 protected:
  void SetUp() override {
    IdentifierTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    m = Commit(2);
    regions = MakeElementSpace(L"Regions", m);
    const auto labels = AddLabels(*regions, m, {L"North", L"South", L"East"});
    ASSERT_EQ(labels.size(), 3u);
    N = labels[0], S = labels[1], E = labels[2];
    level = MakeIdentifier(L"Level", {Index(*regions)}, MDI::kInteger, m, L"-1");
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(SetContent(*app_, m, {regions.get(), level.get()}), 1) << Error();
    Write(*level, m, {N, S, E}, {}, {1, 2, -1});

    target = Branch(m, L"target");
    const int t1 = Commit(target);
    Write(*regions, t1, {S, N}, {}, {0, 1});
    Write(*level, t1, {N, S}, {}, {-1, 3});
    r = Commit(target);
    Write(*level, r, {S}, {}, {5});
    fromR = Branch(r, L"fromR");
    f1 = Commit(fromR);
    Write(*regions, f1, {S}, {}, {1});
    // What a snapshot of target at r without inactive data holds: the
    // members North and East.
    snapshot = Branch(2, L"snapshot");
    Write(*regions, Commit(snapshot), {N, E}, {}, {1, 1});
    ASSERT_FALSE(HasFailure());
  }

  // Every row a snapshot holds, and the values a snapshot without inactive
  // data holds, as "tuple=value".
  std::vector<std::wstring> Reads(int branch, int high) {
    std::vector<std::wstring> lines;
    for (MDI* id : {static_cast<MDI*>(regions.get()), level.get()})
      for (bool skipInactive : {false, true}) {
        if (skipInactive) {
          regions->BindDatabase(db());
          EXPECT_EQ(regions->CreateActiveBranchSetTable(branch, high, 7), 1) << Error();
          regions->UnbindDatabase();
        }
        std::vector<int> tuples, ints, revisions;
        std::vector<double> doubles;
        std::vector<std::wstring> strings;
        id->BindDatabase(db());
        EXPECT_EQ(id->PrepareDataRetrieval(branch, 1, high, true, skipInactive, 7), 1) << Error();
        EXPECT_GE(id->FetchData(tuples, ints, doubles, strings, revisions), 0) << Error();
        id->UnbindDatabase();
        for (std::size_t k = 0; k < ints.size(); ++k)
          lines.push_back(std::wstring(skipInactive ? L"active " : L"") + id->name + L" " +
                          std::to_wstring(tuples[k]) + L"=" + std::to_wstring(ints[k]));
        if (skipInactive) {
          regions->BindDatabase(db());
          EXPECT_EQ(regions->DropActiveBranchSetTable(7), 1) << Error();
          regions->UnbindDatabase();
        }
      }
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  std::map<std::wstring, std::vector<std::wstring>> Everything() {
    return {{L"master", Reads(2, m)},
            {L"target at r", Reads(target, r)},
            {L"fromR at r", Reads(fromR, r)},
            {L"fromR at f1", Reads(fromR, f1)}};
  }

  int m = 0, target = 0, r = 0, fromR = 0, f1 = 0, snapshot = 0, N = 0, S = 0, E = 0;
  std::shared_ptr<SetIdentifier> regions;
  std::shared_ptr<MDI> level;
};

TEST_P(InactiveDataTest, ASnapshotWithoutItChangesNoBranchsReads) {
  const auto before = Everything();
  const std::wstring n = std::to_wstring(N), s = std::to_wstring(S), e = std::to_wstring(E);
  std::vector<std::wstring> atF1{L"Level " + e + L"=-1",         L"Level " + n + L"=-1",
                                 L"Level " + s + L"=5",          L"Regions " + e + L"=1",
                                 L"Regions " + n + L"=1",        L"Regions " + s + L"=1",
                                 L"active Level " + s + L"=5",   L"active Regions " + e + L"=1",
                                 L"active Regions " + n + L"=1", L"active Regions " + s + L"=1"};
  std::sort(atF1.begin(), atF1.end());
  ASSERT_EQ(before.at(L"fromR at f1"), atF1);
  ASSERT_EQ(app_->BeginTransaction(), 1);
  ASSERT_EQ(app_->ReplaceBranchRangeWithSnapshot(target, r, snapshot), 1) << Error();
  ASSERT_EQ(app_->CommitTransaction(), 1) << Error();
  EXPECT_EQ(Everything(), before);
}

using ReplaceHistoryTest = HistoryTest;

TEST_P(ReplaceHistoryTest, NoFixedProvisionalParentCollidesWithTheBranch) {
  // The first branch is row 3 and its first revision follows row 3: a fixed
  // provisional parent 3 for r would repeat that revision's parent.
  const int target = Branch(2, L"target");
  ASSERT_EQ(target, 3);
  Commit(target);
  const int r = Commit(target);
  const int snapshot = Branch(2, L"snapshot");
  Commit(snapshot);
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(app_->BeginTransaction(), 1);
  ASSERT_EQ(app_->ReplaceBranchRangeWithSnapshot(target, r, snapshot), 1) << Error();
  ASSERT_EQ(app_->CommitTransaction(), 1) << Error();
  EXPECT_EQ(Visible(target), (Ids{2, target, r}));
}

INSTANTIATE_TEST_SUITE_P(Databases, ReplaceHistoryTest, ::testing::ValuesIn(AllBackends()),
                         BackendParamName);
INSTANTIATE_TEST_SUITE_P(Databases, ReplaceTest, ::testing::ValuesIn(AllBackends()),
                         BackendParamName);
INSTANTIATE_TEST_SUITE_P(Databases, InactiveDataTest, ::testing::ValuesIn(AllBackends()),
                         BackendParamName);
INSTANTIATE_TEST_SUITE_P(Databases, RenumberingTest, ::testing::ValuesIn(AllBackends()),
                         BackendParamName);

}  // namespace
}  // namespace kobdbtest
