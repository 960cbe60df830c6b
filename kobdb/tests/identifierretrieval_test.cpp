// Reading identifier data back on every database present: values of the four
// kinds written on master and on a branch, read as change sets, snapshots
// (with and without inactive data) and value logs; default values standing
// for removed values; the current_ views against a snapshot; portions of a
// large result; and a result ended under the reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "identifierdatabase.h"

namespace kobdbtest {
namespace {

using Rows = std::vector<Row>;
using MDI = MultiDimensionalIdentifier;
constexpr int kAll = 2147483647;
constexpr int kAnyYear = -1073741822;

std::wstring Number(double value) {
  wchar_t text[64];
  std::swprintf(text, 64, L"%g", value);
  return text;
}

// Appends one row per value: the tuple's numbers, the value as text and the
// revision.
void AppendRows(const MDI& id, const std::vector<int>& tuples, const std::vector<int>& ints,
                const std::vector<double>& doubles, const std::vector<std::wstring>& strings,
                const std::vector<int>& revisions, Rows& rows) {
  for (std::size_t r = 0; r < revisions.size(); ++r) {
    Row row;
    for (int k = 0; k < id.dimension; ++k)
      row.push_back(std::to_wstring(tuples[r * id.dimension + k]));
    switch (id.valueKind) {
      case MDI::kDouble: row.push_back(Number(doubles[r])); break;
      case MDI::kInteger: row.push_back(std::to_wstring(ints[r])); break;
      default: row.push_back(strings[r]);
    }
    row.push_back(std::to_wstring(revisions[r]));
    rows.push_back(row);
  }
}

// Master: r1 writes every identifier, r2 changes some values and takes East
// out of Regions. Branch work from r1: w1 changes values and removes two
// (writes their defaults).
class RetrievalTest : public IdentifierTest {
 protected:
  void SetUp() override {
    IdentifierTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    r1 = Commit(2);
    regions = MakeElementSpace(L"Regions", r1);
    const auto numbers = AddLabels(*regions, r1, {L"North", L"South", L"East"});
    ASSERT_EQ(numbers.size(), 3u);
    N = numbers[0], S = numbers[1], E = numbers[2];
    price = MakeIdentifier(L"Price", {Index(*regions), IntegerIndex(L"Year")}, MDI::kDouble, r1);
    units = MakeIdentifier(L"Units", {Index(*regions)}, MDI::kInteger, r1, L"0");
    label = MakeIdentifier(L"Label", {Index(*regions)}, MDI::kString, r1);
    when = MakeIdentifier(L"When", {}, MDI::kDateTime, r1);
    Write(*price, r1, {N, 2020, S, 2020}, {1.5, 2.5});
    Write(*units, r1, {N, S}, {}, {10, 20});
    Write(*label, r1, {N, S}, {}, {}, {L"it's north", L"south"});
    Write(*when, r1, {}, {}, {}, {L"2024-01-02 03:04:05"});

    work = Branch(r1, L"work");
    w1 = Commit(work);
    Write(*price, w1, {N, 2020}, {9.5});
    Write(*units, w1, {S}, {}, {0});
    Write(*label, w1, {N}, {}, {}, {L""});
    Write(*when, w1, {}, {}, {}, {L"2025-06-07 08:09:10"});

    r2 = Commit(2);
    Write(*price, r2, {N, 2020, E, 2021}, {3.5, 4.5});
    Write(*units, r2, {E}, {}, {30});
    Write(*regions, r2, {E}, {}, {0});
    ASSERT_FALSE(HasFailure());
  }

  // Every row of a pull's query, sorted.
  Rows Pull(MDI& id, int branch, int low, int high, bool snapshot, bool skipInactive = false,
            int activeSet = 0) {
    std::vector<int> tuples, ints, revisions;
    std::vector<double> doubles;
    std::vector<std::wstring> strings;
    id.BindDatabase(db());
    EXPECT_EQ(id.PrepareDataRetrieval(branch, low, high, snapshot, skipInactive, activeSet), 1)
        << Error();
    int read;
    while ((read = id.FetchData(tuples, ints, doubles, strings, revisions)) == MDI::kFetchPortion) {
    }
    EXPECT_GE(read, 0) << Error();
    id.UnbindDatabase();
    Rows rows;
    AppendRows(id, tuples, ints, doubles, strings, revisions, rows);
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  // A snapshot without inactive data, the active-set table made at the
  // branch's revision.
  Rows Members(MDI& id, int branch, int revision) {
    regions->BindDatabase(db());
    EXPECT_EQ(regions->CreateActiveBranchSetTable(branch, revision, 7), 1) << Error();
    regions->UnbindDatabase();
    Rows rows = Pull(id, branch, 1, revision, true, true, 7);
    regions->BindDatabase(db());
    EXPECT_EQ(regions->DropActiveBranchSetTable(7), 1) << Error();
    regions->UnbindDatabase();
    return rows;
  }

  Rows Log(MDI& id, const std::vector<int>& tuple, int branch, int low = 1, int high = kAll) {
    kob::IdentifierValues values;
    kob::BranchRange range;
    range.branch = branch, range.revLow = low, range.revHigh = high;
    id.BindDatabase(db());
    EXPECT_EQ(id.GetValuesLog(tuple, range, values), 1) << Error();
    id.UnbindDatabase();
    Rows rows;
    AppendRows(id, values.tuples, values.intValues, values.doubleValues, values.stringValues,
               values.revision, rows);
    return rows;
  }

  std::wstring T(int n) const { return std::to_wstring(n); }

  int r1 = 0, r2 = 0, work = 0, w1 = 0;
  int N = 0, S = 0, E = 0;
  std::shared_ptr<SetIdentifier> regions;
  std::shared_ptr<MDI> price, units, label, when;
};

TEST_P(RetrievalTest, SnapshotsHoldTheLatestRowOfEveryTupleTheBranchSees) {
  EXPECT_EQ(Pull(*price, 2, 1, kAll, true), (Rows{{T(N), L"2020", L"3.5", T(r2)},
                                                  {T(S), L"2020", L"2.5", T(r1)},
                                                  {T(E), L"2021", L"4.5", T(r2)}}));
  EXPECT_EQ(Pull(*price, work, 1, kAll, true),
            (Rows{{T(N), L"2020", L"9.5", T(w1)}, {T(S), L"2020", L"2.5", T(r1)}}));
  // A snapshot at r1 does not see later revisions.
  EXPECT_EQ(Pull(*units, 2, 1, r1, true), (Rows{{T(N), L"10", T(r1)}, {T(S), L"20", T(r1)}}));
  // Removed values come back as their defaults until inactive data is left
  // out: the default 0, the empty text, and East no longer in Regions.
  EXPECT_EQ(Pull(*units, work, 1, kAll, true), (Rows{{T(N), L"10", T(r1)}, {T(S), L"0", T(w1)}}));
  EXPECT_EQ(Members(*units, work, w1), (Rows{{T(N), L"10", T(r1)}}));
  EXPECT_EQ(Pull(*label, work, 1, kAll, true), (Rows{{T(N), L"", T(w1)}, {T(S), L"south", T(r1)}}));
  EXPECT_EQ(Members(*label, work, w1), (Rows{{T(S), L"south", T(r1)}}));
  EXPECT_EQ(Members(*price, 2, r2),
            (Rows{{T(N), L"2020", L"3.5", T(r2)}, {T(S), L"2020", L"2.5", T(r1)}}));
  // A scalar: one row, the latest, whatever its value.
  EXPECT_EQ(Pull(*when, work, 1, kAll, true), (Rows{{L"2025-06-07 08:09:10", T(w1)}}));
  EXPECT_EQ(Members(*when, 2, r2), (Rows{{L"2024-01-02 03:04:05", T(r1)}}));
}

// Texts that differ from the default only in letter case or trailing blanks
// are values of their own: a snapshot without inactive data keeps them.
TEST_P(RetrievalTest, DefaultsHideOnlyTheExactText) {
  const int r3 = Commit(2);
  const int W = AddLabels(*regions, r3, {L"West"}).at(0);
  auto status = MakeIdentifier(L"Status", {Index(*regions)}, MDI::kString, r3, L"none");
  auto note = MakeIdentifier(L"Note", {Index(*regions)}, MDI::kString, r3);
  Write(*status, r3, {N, S, W}, {}, {}, {L"NONE", L"none ", L"none"});
  Write(*note, r3, {N, S, W}, {}, {}, {L" ", L"  ", L""});
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(Members(*status, 2, r3), (Rows{{T(N), L"NONE", T(r3)}, {T(S), L"none ", T(r3)}}));
  EXPECT_EQ(Members(*note, 2, r3), (Rows{{T(N), L" ", T(r3)}, {T(S), L"  ", T(r3)}}));
}

TEST_P(RetrievalTest, ChangeSetsHoldTheRangesLatestRowsRemovalsIncluded) {
  EXPECT_EQ(Pull(*price, 2, r2, r2, false),
            (Rows{{T(N), L"2020", L"3.5", T(r2)}, {T(E), L"2021", L"4.5", T(r2)}}));
  EXPECT_EQ(Pull(*units, work, w1, kAll, false), (Rows{{T(S), L"0", T(w1)}}));
  EXPECT_EQ(Pull(*label, work, w1, kAll, false), (Rows{{T(N), L"", T(w1)}}));
  EXPECT_EQ(Pull(*units, work, r2, kAll, false), Rows{});  // r2 lies on master
  EXPECT_EQ(Pull(*price, 2, r2, r1, false), Rows{});       // low above high
}

TEST_P(RetrievalTest, ValueLogsListATuplesValuesInRevisionOrder) {
  EXPECT_EQ(Log(*price, {N, kAnyYear}, 2),
            (Rows{{T(N), L"2020", L"1.5", T(r1)}, {T(N), L"2020", L"3.5", T(r2)}}));
  EXPECT_EQ(Log(*price, {N, kAnyYear}, work),
            (Rows{{T(N), L"2020", L"1.5", T(r1)}, {T(N), L"2020", L"9.5", T(w1)}}));
  // 0 leaves a labelled index open; on an integer index it is a year.
  EXPECT_EQ(Log(*price, {0, 2020}, 2), (Rows{{T(N), L"2020", L"1.5", T(r1)},
                                             {T(N), L"2020", L"3.5", T(r2)},
                                             {T(S), L"2020", L"2.5", T(r1)}}));
  EXPECT_EQ(Log(*price, {N, 0}, 2), Rows{});
  EXPECT_EQ(Log(*price, {0, kAnyYear}, 2, r2, r2),
            (Rows{{T(N), L"2020", L"3.5", T(r2)}, {T(E), L"2021", L"4.5", T(r2)}}));
  EXPECT_EQ(Log(*units, {S}, work), (Rows{{T(S), L"20", T(r1)}, {T(S), L"0", T(w1)}}));
  EXPECT_EQ(Log(*label, {N}, work), (Rows{{T(N), L"it's north", T(r1)}, {T(N), L"", T(w1)}}));
  EXPECT_EQ(Log(*when, {}, work),
            (Rows{{L"2024-01-02 03:04:05", T(r1)}, {L"2025-06-07 08:09:10", T(w1)}}));
  // Extra numbers name no index.
  EXPECT_EQ(Log(*units, {E, 99}, 2), (Rows{{T(E), L"30", T(r2)}}));

  // A tuple short of the dimension is refused, not read past its end.
  kob::IdentifierValues values;
  kob::BranchRange range;
  range.branch = 2, range.revLow = 1, range.revHigh = kAll;
  price->BindDatabase(db());
  EXPECT_EQ(price->GetValuesLog({N}, range, values), 0);
  price->UnbindDatabase();
  EXPECT_EQ(Error(), "Tuple of 1 element numbers given for identifier Price of dimension 2");
  EXPECT_TRUE(values.revision.empty());
}

TEST_P(RetrievalTest, CurrentViewsShowWhatASnapshotWithoutInactiveDataShows) {
  if (client() == dbkit::MySQLClient) GTEST_SKIP() << "no views on MySQL";
  for (const int branch : {2, work}) {
    SCOPED_TRACE(branch);
    ASSERT_EQ(app_->SetGlobalBranch(branch), 1) << Error();
    const int head = branch == 2 ? r2 : w1;
    for (MDI* id : {price.get(), units.get(), label.get()}) {
      std::wstring columns;
      for (const auto& index : id->indices) columns += app_->QuoteName(index.columnName, 1) + L", ";
      Rows view = Query(L"select " + columns + app_->QuoteName(id->valueColumn, 1) +
                        L", revid from " + Q(L"current_" + id->tableBaseName));
      for (Row& row : view)
        if (id->valueKind == MDI::kDouble)
          row[id->dimension] = Number(std::stod(row[id->dimension]));
      std::sort(view.begin(), view.end());
      EXPECT_EQ(view, Members(*id, branch, head)) << Utf8(id->name);
    }
  }
}

// Portions of 262144 rows; a result that another statement ends part-way is
// an error, never a shorter result.
TEST_P(RetrievalTest, LargeResultsComeInPortionsAndBreakLoudly) {
  auto big = MakeIdentifier(L"Big", {IntegerIndex(L"k")}, MDI::kInteger, r1);
  ASSERT_FALSE(HasFailure());
  Exec(L"create table " + Q(L"digits") + L" (n integer)");
  for (int n = 0; n < 64; ++n) Exec(L"insert into " + Q(L"digits") + L" values (" + T(n) + L")");
  Exec(L"insert into " + Q(big->dataTable) + L" (revid, " + Cols({L"k", L"Big"}) + L") select " +
       T(r1) + L", a.n * 4096 + b.n * 64 + c.n, 1 from " + Q(L"digits") + L" a, " + Q(L"digits") +
       L" b, " + Q(L"digits") + L" c");
  Exec(L"insert into " + Q(big->dataTable) + L" (revid, " + Cols({L"k", L"Big"}) + L") values (" +
       T(r2) + L", -1, 1)");

  std::vector<int> tuples, ints, revisions;
  std::vector<double> doubles;
  std::vector<std::wstring> strings;
  big->BindDatabase(db());
  ASSERT_EQ(big->PrepareDataRetrieval(2, 1, kAll, true, false, 0), 1) << Error();
  EXPECT_EQ(big->FetchData(tuples, ints, doubles, strings, revisions), MDI::kFetchPortion);
  EXPECT_EQ(big->FetchData(tuples, ints, doubles, strings, revisions), 1);
  EXPECT_EQ(big->FetchData(tuples, ints, doubles, strings, revisions), 0);
  EXPECT_EQ(revisions.size(), MDI::kFetchPortion + 1u);
  EXPECT_EQ(tuples.size(), revisions.size());

  ASSERT_EQ(big->PrepareDataRetrieval(2, 1, kAll, true, false, 0), 1) << Error();
  EXPECT_EQ(big->FetchData(tuples, ints, doubles, strings, revisions), MDI::kFetchPortion);
  std::vector<kob::BranchInfo> branches;
  ASSERT_EQ(app_->GetBranches(false, branches), 1) << Error();
  EXPECT_EQ(big->FetchData(tuples, ints, doubles, strings, revisions), -1);
  EXPECT_NE(Error(), "");
  big->UnbindDatabase();
}

INSTANTIATE_TEST_SUITE_P(Databases, RetrievalTest, ::testing::ValuesIn(AllBackends()),
                         BackendParamName);

}  // namespace
}  // namespace kobdbtest
