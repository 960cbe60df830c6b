// The tables a category creation that died part-way leaves, where DDL
// commits, and what the next creation removes once it holds the category
// lock: the empty data and namespace tables of the layer (their revid
// referencing rev) that no definition names. A table a definition names, one
// holding rows, and another application's table in the schema stay.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "identifierdatabase.h"
#include "kobdb/multidimensionalidentifier.h"
#include "kobdb/setidentifier.h"

namespace kobdbtest {
namespace {

using MDI = MultiDimensionalIdentifier;
using AbandonedTablesTest = IdentifierTest;

TEST_P(AbandonedTablesTest, TheNextCreationDropsOnlyEmptyTablesOfTheLayerThatNothingNames) {
  if (!app_->DdlCommits())
    GTEST_SKIP() << "a creation's tables go with its rollback: none is left to remove";
  const int r = Commit(2);
  const std::wstring at = L"_" + std::to_wstring(r);
  auto kept = MakeElementSpace(L"Kept", r);
  MakeIdentifier(L"Named", {Index(*kept)}, MDI::kDouble, r);
  // While a creation holds the lock, the tables it is making are named by
  // nothing yet: a claim that waits for it and gets nothing removes none.
  const std::unique_ptr<ApplicationDatabaseTemplate> holder = Open(), next = Open();
  ASSERT_EQ(holder->ClaimCategoryCreation(std::chrono::seconds(0)), 1);
  // As a creation that dies leaves them: each table made (which commits),
  // its definition rolled back.
  const auto abandon = [&](MultiDimensionalIdentifier& made, bool space) {
    made.BindDatabase(db());
    ASSERT_EQ(app_->BeginTransaction(), 1);
    if (space) {
      ASSERT_EQ(static_cast<SetIdentifier&>(made).CreateNSDBTables(), 1);
    }
    ASSERT_EQ(made.CreateDBTables(r), 1) << Error();
    ASSERT_EQ(app_->RollbackTransaction(), 1);
    made.UnbindDatabase();
  };
  SetIdentifier lostSpace(L"LostSpace", L"", false);
  abandon(lostSpace, true);
  MDI lost(L"Lost", L"", {Index(*kept)}, MDI::kDouble, IndexDomain(), L"", 1, false);
  abandon(lost, false);
  MDI full(L"Full", L"", {IntegerIndex(L"Year")}, MDI::kDouble, IndexDomain(), L"", 1, false);
  abandon(full, false);
  Exec(L"insert into " + Q(L"data_Full" + at) + L" (revid, " + app_->QuoteName(L"Year", 1) + L", " +
       app_->QuoteName(L"Full", 1) + L") values (" + std::to_wstring(r) + L", 2020, 1.5)");
  // Another application's table in the schema, named as the layer names its
  // own.
  Exec(L"create table " + Q(L"data_theirs") + L" (id integer)");
  const std::vector<std::wstring> before = Tables();
  for (const std::wstring table : {L"ns_LostSpace", L"data_LostSpace", L"data_Lost"})
    ASSERT_TRUE(std::count(before.begin(), before.end(), table + (table[0] == L'n' ? L"" : at)))
        << Utf8(table);

  EXPECT_EQ(next->ClaimCategoryCreation(std::chrono::seconds(0)), 0);
  EXPECT_EQ(Tables(), before);
  // Once it has let go (or its session ended), the next claim removes them.
  ASSERT_EQ(holder->ReleaseCategoryCreation(), 1);
  kobtest::LogCapture log("KOBDB.ApplicationDB", log4cxx::Level::getWarn());
  ASSERT_EQ(next->ClaimCategoryCreation(std::chrono::seconds(0)), 1)
      << Utf8(next->getErrorMessage());
  std::vector<std::wstring> expected = before;
  std::erase_if(expected, [&](const std::wstring& table) {
    return table == L"ns_LostSpace" || table == L"data_LostSpace" + at ||
           table == L"data_Lost" + at;
  });
  EXPECT_EQ(Tables(), expected);
  EXPECT_EQ(log.count(kobtest::startingWith("Dropped table ")), 3);
  EXPECT_EQ(log.count(kobtest::withMessage("Table data_Full" + Utf8(at) +
                                           " is named by no definition but holds rows; it stays")),
            1);
  ASSERT_EQ(next->ReleaseCategoryCreation(), 1);

  // What stays is used as before: the named identifier takes values.
  auto named = MakeIdentifier(L"Named", {Index(*kept)}, MDI::kDouble, r);
  const std::vector<int> k = AddLabels(*kept, r, {L"k"});
  Write(*named, r, {k.at(0)}, {2.5});
  EXPECT_EQ(Count(L"data_Named" + at), 1);

  // Without the definitions nothing can be told a leftover: an empty table
  // of a defined identifier stays.
  MakeIdentifier(L"Quiet", {Index(*kept)}, MDI::kDouble, r);
  Exec(L"drop table " + Q(L"revdatadef"));
  const std::vector<std::wstring> broken = Tables();
  ASSERT_TRUE(std::count(broken.begin(), broken.end(), L"data_Quiet" + at));
  ASSERT_EQ(next->ClaimCategoryCreation(std::chrono::seconds(0)), 1);
  EXPECT_EQ(Tables(), broken);
}

INSTANTIATE_TEST_SUITE_P(Databases, AbandonedTablesTest, ::testing::ValuesIn(AllBackends()),
                         BackendParamName);

}  // namespace
}  // namespace kobdbtest
