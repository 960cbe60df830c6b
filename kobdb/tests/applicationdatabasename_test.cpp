// What an application database may call its schema, and what deleting it
// removes, on every database present: a name the server would cut into one
// another database may share, or the name of a system schema, is refused
// before anything is created; deletion drops only the application
// database's own tables and views, and its schema only when nothing else is
// left in it.
#include <gtest/gtest.h>

#include <algorithm>

#include "identifierdatabase.h"

namespace kobdbtest {
namespace {

using Names = std::vector<std::wstring>;

class ApplicationDatabaseNameTest : public BackendTest {
 protected:
  // A connected object on another application database of the same server
  // (a file of its own on SQLite).
  std::unique_ptr<ApplicationDatabaseTemplate> OpenOther(const std::wstring& name) {
    std::wstring connect = connectString();
    if (client() == dbkit::SQLiteClient)
      connect = connect.substr(0, connect.rfind(L'/') + 1) + L"other.zeltodb";
    return std::make_unique<ApplicationDatabaseTemplate>(connect, name, user(), password(),
                                                         client(), L"text", 1);
  }
  // Drops a schema the test made, whatever is in it.
  void DropSchema(const std::wstring& name) {
    const std::wstring quoted = db_->QuoteName(name, 1);
    Exec(L"drop schema if exists " + quoted +
         (client() == dbkit::PostgreSQLClient ? L" cascade" : L""));
  }
  bool SchemaExists(const std::wstring& name) {
    return Query(L"select count(*) from information_schema.schemata where schema_name = :1", {name})
               .at(0)
               .at(0) != L"0";
  }
};

TEST_P(ApplicationDatabaseNameTest, NamesBeyondTheServersLimitAreRefusedBeforeAnythingIsCreated) {
  if (client() == dbkit::SQLiteClient) GTEST_SKIP() << "SQLite names a file, not a schema";
  // PostgreSQL counts bytes: "é" takes two.
  const bool postgres = client() == dbkit::PostgreSQLClient;
  const std::size_t limit = postgres ? 63 : 64;
  const std::wstring longest = schema() + std::wstring(limit - schema().size(), L'x');
  auto first = OpenOther(longest);
  ASSERT_EQ(first->Connect(L"/"), 1) << Utf8(first->getErrorMessage());
  CreateSchema(*first);
  ASSERT_TRUE(first->SetValue(L"owner", L"first"));

  // Sharing the first `limit` bytes (or characters) with the first name.
  Names refused{longest + L"y"};
  if (postgres) refused.push_back(longest.substr(0, limit - 1) + L"\u00e9");
  for (const auto& name : refused) {
    SCOPED_TRACE(Utf8(name));
    auto second = OpenOther(name);
    EXPECT_EQ(second->Connect(L"/"), 0);
    EXPECT_EQ(Utf8(second->getErrorMessage()),
              "The application database name " + Utf8(name) + " is longer than the " +
                  std::to_string(limit) +
                  (postgres ? " bytes PostgreSQL allows in a schema name"
                            : " characters MySQL allows in a database name"));
    std::wstring owner;
    EXPECT_FALSE(second->GetValue(L"owner", owner));
    EXPECT_EQ(second->DeleteApplicationDatabase(), 0);
  }
  std::wstring owner;
  EXPECT_TRUE(first->GetValue(L"owner", owner));
  EXPECT_EQ(owner, L"first");
  EXPECT_EQ(first->DeleteApplicationDatabase(), 1) << Utf8(first->getErrorMessage());
  EXPECT_FALSE(SchemaExists(longest));
}

TEST_P(ApplicationDatabaseNameTest, SystemSchemasAreRefusedByName) {
  if (client() == dbkit::SQLiteClient) GTEST_SKIP() << "SQLite names a file, not a schema";
  const Names system = client() == dbkit::PostgreSQLClient
                           ? Names{L"pg_catalog", L"information_schema", L"pg_toast"}
                           : Names{L"mysql", L"information_schema", L"performance_schema", L"sys"};
  for (const auto& name : system) {
    SCOPED_TRACE(Utf8(name));
    auto db = OpenOther(name);
    EXPECT_EQ(db->Connect(L"/"), 0);
    EXPECT_EQ(Utf8(db->getErrorMessage()),
              "The application database name " + Utf8(name) + " is the name of a system schema");
    EXPECT_EQ(db->DeleteApplicationDatabase(), 0);
  }
  EXPECT_TRUE(SchemaExists(system[1]));
}

// An application database with element spaces, identifiers, views and an
// active-set table, in a schema that also holds another application's
// tables and views, some named as this one names its own.
class DeletionTest : public IdentifierTest {
 protected:
  Names Catalogue() {
    Names names;
    if (client() == dbkit::SQLiteClient)
      // SQLite's own tables (the ids of the rev table) are never dropped.
      for (const auto& row : Query(L"select name from sqlite_master where type in "
                                   L"('table','view') and name not like 'sqlite|_%' escape '|'"))
        names.push_back(row.at(0));
    else
      for (const auto& row :
           Query(L"select table_name from information_schema.tables where table_schema = :1",
                 {schema()}))
        names.push_back(row.at(0));
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_P(DeletionTest, OnlyTheApplicationDatabasesOwnObjectsGo) {
  const int r = Commit(2);
  auto regions = MakeElementSpace(L"Regions", r);
  AddLabels(*regions, r, {L"North"});
  auto price = MakeIdentifier(L"Price", {Index(*regions)}, MultiDimensionalIdentifier::kDouble, r);
  auto amount = MakeIdentifier(L"Mod::Amount", {}, MultiDimensionalIdentifier::kInteger, r);
  regions->BindDatabase(db());
  ASSERT_EQ(regions->CreateActiveBranchSetTable(2, r, 7), 1) << Error();
  regions->UnbindDatabase();
  ASSERT_FALSE(HasFailure());

  const Names others{L"current_Other", L"data_Other_5", L"ns_Other", L"others", L"tmp_Regions_x"};
  for (const auto& table : {L"others", L"data_Other_5", L"ns_Other", L"tmp_Regions_x"})
    Exec(L"create table " + Q(table) + L" (id integer)");
  const bool views = client() != dbkit::MySQLClient;
  if (views) Exec(L"create view " + Q(L"current_Other") + L" as select id from " + Q(L"others"));

  ASSERT_EQ(app_->BeginTransaction(), 1);
  ASSERT_EQ(app_->DeleteApplicationDatabase(), 1) << Error();
  ASSERT_EQ(app_->CommitTransaction(), 1) << Error();
  if (client() == dbkit::SQLiteClient) {
    // The file is the application database's alone.
    EXPECT_EQ(Catalogue(), Names{});
    return;
  }
  Names left = others;
  if (!views) left.erase(left.begin());
  EXPECT_EQ(Catalogue(), left);
  EXPECT_EQ(
      Query(L"select count(*) from information_schema.schemata where schema_name = :1", {schema()}),
      (std::vector<Row>{{L"1"}}));

  // Once nothing else is left, the schema goes too.
  if (views) Exec(L"drop view " + Q(L"current_Other"));
  for (const auto& table : {L"others", L"data_Other_5", L"ns_Other", L"tmp_Regions_x"})
    Exec(L"drop table " + Q(table));
  ASSERT_EQ(app_->DeleteApplicationDatabase(), 1) << Error();
  EXPECT_EQ(
      Query(L"select count(*) from information_schema.schemata where schema_name = :1", {schema()}),
      (std::vector<Row>{{L"0"}}));
  EXPECT_EQ(app_->VerifyRevisionSupportObjects(), 0);
}

INSTANTIATE_TEST_SUITE_P(Databases, ApplicationDatabaseNameTest, ::testing::ValuesIn(AllBackends()),
                         BackendParamName);
INSTANTIATE_TEST_SUITE_P(Databases, DeletionTest, ::testing::ValuesIn(AllBackends()),
                         BackendParamName);

}  // namespace
}  // namespace kobdbtest
