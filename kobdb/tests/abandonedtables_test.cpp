// The tables a category creation that died part-way leaves, where DDL
// commits, and what the next creation removes once it holds the category
// lock: the empty data and namespace tables of the layer (marked as its own,
// or, as earlier builds made them, with their revid referencing rev) that no
// category reaches, with the definitions the dead creation committed for
// them. A table a category reaches, one holding rows, and another
// application's table in the schema stay.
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

// How long a claim waits for the lock of a session just closed: the server
// ends the session (rolling its transaction back, then letting go of its
// locks) a moment after the client has closed it, later on a busy machine.
constexpr std::chrono::seconds kSessionEnded{120};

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
  // A table an earlier build made, with the foreign key to rev it then had;
  // and another application's table in the schema, named and made as the
  // layer names and makes its own, but for the mark or that foreign key.
  const std::wstring earlier = L"data_Earlier" + at;
  for (const std::wstring& table : {earlier, std::wstring(L"data_theirs")})
    Exec(L"create table " + Q(table) + L" (" + app_->IdColumnDefinition() + L"revid " +
         app_->IntegerType() + L" not null, v double" +
         (table == earlier ? L", foreign key (revid) references " + Q(L"rev") + L"(id)" : L"") +
         L")");
  const std::vector<std::wstring> before = Tables();
  for (const std::wstring table : {L"ns_LostSpace", L"data_LostSpace", L"data_Lost", L"data_Earlier"})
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
           table == L"data_Lost" + at || table == earlier;
  });
  EXPECT_EQ(Tables(), expected);
  EXPECT_EQ(log.count(kobtest::startingWith("Dropped table ")), 4);
  EXPECT_EQ(log.count(kobtest::withMessage("Table data_Full" + Utf8(at) +
                                           " is named by no category but holds rows; it stays")),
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

// A creation killed after any number of its tables (its session ends: the
// server lets go of its lock and rolls its open transaction back) has
// committed its system revision, its tables and the definitions of all of
// them but the last. Once the next creation holds the category lock, none
// of them is left, nor a definition naming one: the tables and definitions
// are those before it. What a completed category has, an empty table
// included, stays; so does a definition the dead creation wrote anew for an
// identifier that a category names, which is that identifier's latest
// definition, the one the category's connections open on.
TEST_P(AbandonedTablesTest, NothingACreationKilledAfterAnyNumberOfItsTablesMadeOutlivesTheNext) {
  if (!app_->DdlCommits())
    GTEST_SKIP() << "a creation's tables go with its rollback: none is left to remove";
  // A session of its own, as a creation in another service process.
  const auto session = [&] {
    auto db = std::make_shared<ApplicationDatabase>(connectString(), schema(), user(), password(),
                                                    client(), L"text", 1, 1);
    EXPECT_EQ(db->Connect(L"/opt/kob/"), 1) << Utf8(db->getErrorMessage());
    return db;
  };
  const auto systemRevision = [&](ApplicationDatabase& db) {
    kob::BranchInfo system;
    EXPECT_EQ(db.GetBranchInfoById(1, system), 1) << Utf8(db.getErrorMessage());
    kob::Revision revision;
    EXPECT_EQ(db.AddRevision(1, 1, system.head, L"tester", L"Creating category", revision), 1)
        << Utf8(db.getErrorMessage());
    return revision.branchRev.rev;
  };
  const auto definitions = [&] {
    return Query(L"select identifier, revid, idx, name from " + Q(L"revdatadef") +
                 L" order by identifier, revid, idx");
  };
  const auto sorted = [](std::vector<std::wstring> names) {
    std::sort(names.begin(), names.end());
    return names;
  };

  // A completed category: an element space and an identifier no commit has
  // written yet, named by its content.
  const int kept = systemRevision(*app_);
  auto space = MakeElementSpace(L"KeptSpace", kept);
  auto empty = MakeIdentifier(L"KeptEmpty", {Index(*space)}, MDI::kDouble, kept);
  kob::CategoryInfo category;
  category.name = L"Kept";
  ASSERT_EQ(app_->CreateCategory(category), 1) << Error();
  category.revision = kept;
  for (const auto* made : {static_cast<MultiDimensionalIdentifier*>(empty.get()),
                           static_cast<MultiDimensionalIdentifier*>(space.get())}) {
    kob::IdentifierTableInfo table;
    table.name = made->name;
    table.tableName = made->dataTable;
    table.revision = made->definitionRevision;
    category.identifiers.push_back(table);
  }
  ASSERT_EQ(app_->SetCategoryContent(category), 1) << Error();

  // The dead creation's declarations in the order it makes their tables: an
  // element space (its namespace table, then its data table) and three
  // identifiers over it.
  struct Case {
    int tables;        // made before it died
    bool droppedLast;  // a removal broken off after dropping a defined table
  };
  for (const Case c : {Case{1, false}, Case{2, false}, Case{3, false}, Case{5, false},
                       Case{4, true}}) {
    SCOPED_TRACE(c.tables);
    const std::vector<std::wstring> tablesBefore = sorted(Tables());
    const std::vector<Row> definitionsBefore = definitions();
    int at = 0;
    {
      const std::shared_ptr<ApplicationDatabase> dying = session();
      ASSERT_EQ(dying->ClaimCategoryCreation(std::chrono::seconds(0)), 1);
      ASSERT_EQ(dying->BeginTransaction(), 1);
      at = systemRevision(*dying);
      const std::wstring n = std::to_wstring(c.tables) + (c.droppedLast ? L"x" : L"");
      SetIdentifier lostSpace(L"LostSpace" + n, L"", false);
      int made = 0;
      lostSpace.BindDatabase(dying);
      if (made++ < c.tables) {
        ASSERT_EQ(lostSpace.CreateNSDBTables(), 1);
      }
      if (made++ < c.tables) {
        ASSERT_EQ(lostSpace.CreateDBTables(at), 1);
      }
      lostSpace.UnbindDatabase();
      for (const wchar_t* name : {L"LostA", L"LostB", L"LostC"}) {
        if (made++ >= c.tables) break;
        MDI identifier(name + n, L"", {Index(lostSpace)}, MDI::kDouble, IndexDomain(), L"", 1,
                       false);
        identifier.BindDatabase(dying);
        ASSERT_EQ(identifier.CreateDBTables(at), 1) << Utf8(dying->getErrorMessage());
        identifier.UnbindDatabase();
      }
    }
    ASSERT_GT(sorted(Tables()).size(), tablesBefore.size());
    if (c.droppedLast) Exec(L"drop table " + Q(L"data_LostSpace4x_" + std::to_wstring(at)));

    kobtest::LogCapture log("KOBDB.ApplicationDB", log4cxx::Level::getWarn());
    ASSERT_EQ(app_->ClaimCategoryCreation(kSessionEnded), 1) << Error();
    ASSERT_EQ(app_->ReleaseCategoryCreation(), 1) << Error();
    EXPECT_EQ(sorted(Tables()), tablesBefore);
    EXPECT_EQ(definitions(), definitionsBefore);
    EXPECT_EQ(log.count(kobtest::startingWith("Dropped table ")),
              c.tables - (c.droppedLast ? 1 : 0));
  }

  // A dead creation that declared KeptEmpty anew, of another kind, and made
  // one more table: the new definition of KeptEmpty stays, with its table;
  // the table no definition names goes.
  const std::vector<std::wstring> tablesBefore = sorted(Tables());
  int at = 0;
  {
    const std::shared_ptr<ApplicationDatabase> dying = session();
    ASSERT_EQ(dying->ClaimCategoryCreation(std::chrono::seconds(0)), 1);
    ASSERT_EQ(dying->BeginTransaction(), 1);
    at = systemRevision(*dying);
    MDI redeclared(L"KeptEmpty", L"", {Index(*space)}, MDI::kString, IndexDomain(), L"", 1, false);
    MDI lost(L"LostAfter", L"", {}, MDI::kDouble, IndexDomain(), L"", 1, false);
    for (MDI* identifier : {&redeclared, &lost}) {
      identifier->BindDatabase(dying);
      ASSERT_EQ(identifier->CreateDBTables(at), 1) << Utf8(dying->getErrorMessage());
      identifier->UnbindDatabase();
    }
  }
  ASSERT_EQ(app_->ClaimCategoryCreation(kSessionEnded), 1) << Error();
  ASSERT_EQ(app_->ReleaseCategoryCreation(), 1) << Error();
  std::vector<std::wstring> expected = tablesBefore;
  expected.push_back(L"data_KeptEmpty_" + std::to_wstring(at));
  EXPECT_EQ(sorted(Tables()), sorted(expected));
  std::vector<ApplicationDatabase::StoredDefinition> current;
  ASSERT_EQ(app_->CurrentDefinitions(category.id, current), 1) << Error();
  EXPECT_TRUE(std::any_of(current.begin(), current.end(), [&](const auto& definition) {
    return definition.identifier == L"KeptEmpty" && definition.revision == at;
  }));
}

INSTANTIATE_TEST_SUITE_P(Databases, AbandonedTablesTest, ::testing::ValuesIn(AllBackends()),
                         BackendParamName);

}  // namespace
}  // namespace kobdbtest
