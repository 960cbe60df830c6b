// A new application database: the ten revision support tables with their
// columns, types, indexes, constraints and initial rows, read back from the
// catalogue of every database present; creation completed after a break.
#include <gtest/gtest.h>

#include "expectedschema.h"

namespace kobdbtest {
namespace {

class NewDatabaseTest : public SchemaTest {};

TEST_P(NewDatabaseTest, CreatesTheTenTables) {
  EXPECT_EQ(db_->VerifyRevisionSupportObjects(), 0);  // no kvtable yet
  EXPECT_FALSE(db_->getErrorMessage().empty());
  CreateSchema(*db_);
  ExpectColumns(true);
  ExpectIndexesAndKeys();
  ExpectInitialRows();
  ExpectIdentity();
  EXPECT_EQ(db_->VerifyRevisionSupportObjects(), 1);
}

TEST_P(NewDatabaseTest, ConfiguredStringFieldTypeAndUnquotedNames) {
  db_ = Open(0, L"varchar(300)");
  CreateSchema(*db_);
  const std::wstring comment =
      client() == dbkit::PostgreSQLClient ? L"character varying" : L"varchar(300)";
  ExpectColumns(true, comment);
  ExpectInitialRows();
}

TEST_P(NewDatabaseTest, BranchNamesUniqueButOptional) {
  CreateSchema(*db_);
  const std::wstring insert =
      L"insert into " + Table(L"rev") + L" (branchid, branchname) values (2, :1)";
  Exec(insert, {});
  Exec(insert, {});  // two rows without a name
  Exec(insert, {L"feature"});
  EXPECT_THROW(Exec(insert, {L"feature"}), dbkit::Exception);
}

TEST_P(NewDatabaseTest, FailedCreationRollsBackAndRepeats) {
  // A table in the way of the creation: the rows must not be half written.
  Exec(L"create table " + Table(L"revdatamap") + L"(id integer, revid integer)");
  ASSERT_EQ(db_->BeginTransaction(), 1);
  EXPECT_EQ(db_->CreateRevisionSupportObjects(), 0);
  EXPECT_FALSE(db_->getErrorMessage().empty());
  ASSERT_EQ(db_->RollbackTransaction(), 1);
  // MySQL has committed every table created before the failure; elsewhere
  // all is gone. Either way the next open still finds no version row.
  EXPECT_EQ(db_->VerifyRevisionSupportObjects(), 0);
  Exec(L"drop table " + Table(L"revdatamap"));
  CreateSchema(*db_);
  ExpectColumns(true);
  ExpectInitialRows();
  ExpectIdentity();
}

TEST_P(NewDatabaseTest, HalfCreatedDatabaseIsCompleted) {
  // What MySQL leaves after a creation broken off part-way: some tables with
  // their rows, committed, and no version row.
  ASSERT_EQ(db_->CreateKVTable(), 1);
  ASSERT_EQ(db_->CreateCatTable(), 1);
  ASSERT_EQ(db_->CreateAuthTable(), 1);
  ASSERT_EQ(db_->CreatePermissionTable(), 1);
  ASSERT_EQ(db_->CreateRevTable(), 1);
  Exec(L"delete from " + Table(L"permission"));
  std::wstring identification;
  ASSERT_TRUE(db_->GetValue(L"identification", identification));

  EXPECT_EQ(db_->VerifyRevisionSupportObjects(), 0);
  EXPECT_EQ(db_->getErrorMessage(), L"Schema version not found in application database");
  CreateSchema(*db_);
  ExpectColumns(true);
  ExpectIndexesAndKeys();
  ExpectInitialRows();
  std::wstring again;
  ASSERT_TRUE(db_->GetValue(L"identification", again));
  EXPECT_EQ(again, identification);
  EXPECT_EQ(db_->VerifyRevisionSupportObjects(), 1);
}

INSTANTIATE_TEST_SUITE_P(Databases, NewDatabaseTest, ::testing::ValuesIn(AllBackends()),
                         BackendParamName);

}  // namespace
}  // namespace kobdbtest
