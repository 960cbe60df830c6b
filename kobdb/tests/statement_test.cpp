// The session settings switched for the length of a scope: switched back on
// every way out of the scope, on every database present; the SQL Server
// identity-insert switch by its statement text.
#include <gtest/gtest.h>

#include "statement.h"
#include "testdatabase.h"

namespace kobdbtest {
namespace {

class ScopedSettingTest : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    table_ = db_->QualifiedTableName(L"switches");
    Exec(L"create table " + table_ + L" (step integer)");
  }
  std::vector<Row> Steps() { return Query(L"select step from " + table_); }

  std::wstring table_;
};

TEST_P(ScopedSettingTest, SwitchedBackOnEveryWayOut) {
  {
    kobdb::ScopedSetting guard(*db_, L"insert into " + table_ + L" values (1)",
                               L"insert into " + table_ + L" values (2)");
    guard.Restore();
    EXPECT_EQ(Steps(), (std::vector<Row>{{L"1"}, {L"2"}}));
  }  // restored once only
  EXPECT_EQ(Steps().size(), 2u);
  Exec(L"delete from " + table_);

  // A failing statement inside the scope: the destructor switches back.
  EXPECT_THROW(
      {
        kobdb::ScopedSetting guard(*db_, L"insert into " + table_ + L" values (1)",
                                   L"insert into " + table_ + L" values (2)");
        kobdb::Execute(*db_, L"select * from " + db_->QualifiedTableName(L"no_such_table"));
      },
      dbkit::Exception);
  EXPECT_EQ(Steps(), (std::vector<Row>{{L"1"}, {L"2"}}));

  // A switch back that fails in the destructor is logged, not thrown.
  kobtest::LogCapture capture("KOBDB.ApplicationDB", log4cxx::Level::getWarn());
  EXPECT_NO_THROW({
    kobdb::ScopedSetting guard(*db_, L"", L"insert into " + db_->QualifiedTableName(L"no_such_table") +
                                              L" values (2)");
  });
  EXPECT_EQ(MessagesStartingWith(capture, "Cannot restore a session setting").size(), 1u);
}

TEST_P(ScopedSettingTest, SwitchesOnlyWhereTheDatabaseNeedsThem) {
  kobtest::LogCapture capture("KOBDB.ApplicationDB", log4cxx::Level::getTrace());
  {
    kobdb::ForeignKeyChecksOff checks(*db_);
    kobdb::IdentityInsertOn identity(*db_, L"switches");
  }
  const auto run = MessagesStartingWith(capture, "Executing query");
  if (client() == dbkit::MySQLClient)
    EXPECT_EQ(run, (std::vector<std::string>{"Executing query: set foreign_key_checks = 0",
                                             "Executing query: set foreign_key_checks = 1"}));
  else
    EXPECT_TRUE(run.empty());
}

TEST(IdentityInsertTest, StatementsOnSQLServer) {
  ApplicationDatabaseTemplate sqlServer(L"srv@db", L"app", L"", L"", dbkit::SQLServerClient, L"text", 0);
  EXPECT_EQ(kobdb::IdentityInsertStatement(sqlServer, L"data_x]y_5", true),
            L"set identity_insert [app].[data_x]]y_5] on");
  EXPECT_EQ(kobdb::IdentityInsertStatement(sqlServer, L"data_5", false), L"set identity_insert [app].data_5 off");
  ApplicationDatabaseTemplate postgres(L"srv@db", L"app", L"", L"", dbkit::PostgreSQLClient, L"text", 0);
  EXPECT_EQ(kobdb::IdentityInsertStatement(postgres, L"data_5", true), L"");
}

INSTANTIATE_TEST_SUITE_P(Databases, ScopedSettingTest, ::testing::ValuesIn(AllBackends()), BackendParamName);

}  // namespace
}  // namespace kobdbtest
