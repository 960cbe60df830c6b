// The statements of the database layer, on every database present: a
// failing statement logged on the logger of the class that runs it and its
// error kept alike by the template, the queries and the identifier classes;
// the session settings switched for the length of a scope, switched back on
// every way out of the scope; the SQL Server identity-insert switch by its
// statement text.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "identifierdatabase.h"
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
    kobdb::ScopedSetting guard(
        *db_, L"", L"insert into " + db_->QualifiedTableName(L"no_such_table") + L" values (2)");
  });
  EXPECT_EQ(capture.messages(kobtest::startingWith("Cannot restore a session setting")).size(), 1u);
}

TEST_P(ScopedSettingTest, SwitchesOnlyWhereTheDatabaseNeedsThem) {
  kobtest::LogCapture capture("KOBDB.ApplicationDB", log4cxx::Level::getTrace());
  {
    kobdb::ForeignKeyChecksOff checks(*db_);
    kobdb::IdentityInsertOn identity(*db_, L"switches");
  }
  const auto run = capture.messages(kobtest::startingWith("Executing query"));
  if (client() == dbkit::MySQLClient)
    EXPECT_EQ(run, (std::vector<std::string>{"Executing query: set foreign_key_checks = 0",
                                             "Executing query: set foreign_key_checks = 1"}));
  else
    EXPECT_TRUE(run.empty());
}

TEST(IdentityInsertTest, StatementsOnSQLServer) {
  ApplicationDatabaseTemplate sqlServer(L"srv@db", L"app", L"", L"", dbkit::SQLServerClient,
                                        L"text", 0);
  EXPECT_EQ(kobdb::IdentityInsertStatement(sqlServer, L"data_x]y_5", true),
            L"set identity_insert [app].[data_x]]y_5] on");
  EXPECT_EQ(kobdb::IdentityInsertStatement(sqlServer, L"data_5", false),
            L"set identity_insert [app].data_5 off");
  ApplicationDatabaseTemplate postgres(L"srv@db", L"app", L"", L"", dbkit::PostgreSQLClient,
                                       L"text", 0);
  EXPECT_EQ(kobdb::IdentityInsertStatement(postgres, L"data_5", true), L"");
}

class StatementErrorTest : public IdentifierTest {};

// Each caller runs a statement on a table that is gone: it fails with the
// database's own text as the last error, reported once on the database's
// logger, and the statement is logged on the caller's own logger.
TEST_P(StatementErrorTest, EveryCallerKeepsTheDatabaseTextAlike) {
  const int r1 = Commit(2);
  auto price =
      MakeIdentifier(L"Price", {IntegerIndex(L"Year")}, MultiDimensionalIdentifier::kDouble, r1);
  if (client() != dbkit::MySQLClient) Exec(L"drop view " + Q(app_->TruncateName(L"current_Price")));
  Exec(L"drop table " + Q(price->dataTable));
  Exec(L"drop table " + Q(L"revdatamap"));
  Exec(L"drop table " + Q(L"kvtable"));

  struct Case {
    const char* caller;
    const char* logger;
    std::function<bool()> run;
    const char* statement;  // the start of the failing statement
  };
  std::vector<int> tuple{0};
  kob::BranchRange range;
  range.branch = 2;
  range.revLow = 1;
  range.revHigh = r1;
  kob::IdentifierValues values;
  std::vector<IdentifierCardinality> rows;
  std::wstring value;
  const Case cases[] = {
      {"template", "KOBDB.ApplicationDB", [&] { return app_->GetValue(L"k", value); },
       "select value from"},
      {"queries", "KOBDB.ApplicationDB",
       [&] { return app_->GetBranchRevDataMap(2, 1, r1, 0, rows) != 0; }, "select "},
      {"identifier", "KOBDB.MultiDimensionalIdentifier",
       [&] {
         price->BindDatabase(db());
         const int result = price->GetValuesLog(tuple, range, values);
         price->UnbindDatabase();
         return result != 0;
       },
       "select "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.caller);
    kobtest::LogCapture errors("KOBDB.ApplicationDB", log4cxx::Level::getTrace());
    std::unique_ptr<kobtest::LogCapture> statements;
    if (std::string(c.logger) != "KOBDB.ApplicationDB")
      statements = std::make_unique<kobtest::LogCapture>(c.logger, log4cxx::Level::getTrace());
    const kobtest::LogCapture& statementLog = statements ? *statements : errors;
    EXPECT_FALSE(c.run());
    const std::wstring text = app_->getErrorMessage();
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(errors.messages(kobtest::startingWith("Error reported by database")),
              std::vector<std::string>{"Error reported by database: " + Utf8(text)});
    const auto run = statementLog.messages(kobtest::startingWith("Executing query"));
    ASSERT_FALSE(run.empty());
    EXPECT_EQ(run.back().rfind(std::string("Executing query: ") + c.statement, 0), 0u)
        << run.back();
  }
}

TEST(DialectTest, AnUnknownDatabaseIsRefusedBeforeConnecting) {
  ApplicationDatabaseTemplate db(L"srv@db", L"app", L"", L"", 42, L"text", 1);
  EXPECT_EQ(db.SchemaNameProblem(), L"Unsupported database client code 42");
  EXPECT_EQ(db.Connect(L""), 0);
  EXPECT_EQ(db.getErrorMessage(), L"Unsupported database client code 42");
}

INSTANTIATE_TEST_SUITE_P(Databases, StatementErrorTest, ::testing::ValuesIn(AllBackends()),
                         BackendParamName);
INSTANTIATE_TEST_SUITE_P(Databases, ScopedSettingTest, ::testing::ValuesIn(AllBackends()),
                         BackendParamName);

}  // namespace
}  // namespace kobdbtest
