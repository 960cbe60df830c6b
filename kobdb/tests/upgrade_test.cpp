// Schema versions: an application database of each older schema version is
// built as a fixture, verified and upgraded step by step; current, newer and
// unknown versions are left alone; an upgrade broken off part-way is
// completed by the next verification without adding rows twice.
#include <algorithm>

#include <gtest/gtest.h>

#include "expectedschema.h"
#include "kobdb/applicationdatabase.h"
#include "schemadefinition.h"

namespace kobdbtest {
namespace {

enum class Layout { Before2016, Of2016, Of2017 };

// The index that every database made before it existed gets when opened.
const char* const kDefinitionsIndex = "create index revdatadef_identifier_revid_idx";

struct FixtureCase {
  const wchar_t* version;
  Layout layout;
  // Statement fragments the upgrade must run, and ones it must not.
  std::vector<std::string> runs;
  std::vector<std::string> skips;
};

const FixtureCase kFixtures[] = {
    {L"KOB-2015-11-30",
     Layout::Before2016,
     {"add authid", "add catid", "add checkmembership", "add columnname", kDefinitionsIndex},
     {}},
    // A prefix of a boundary sorts before it.
    {L"KOB-2016",
     Layout::Before2016,
     {"add authid", "add catid", "add checkmembership", "add columnname", kDefinitionsIndex},
     {}},
    {L"KOB-2016-07-15",
     Layout::Of2016,
     {"add catid", "add columnname", kDefinitionsIndex},
     {"add authid", "add checkmembership"}},
    {L"KOB-2017-01-15",
     Layout::Of2017,
     {"add columnname", kDefinitionsIndex},
     {"add authid", "add catid", "create index rev_"}},
};

class UpgradeTest : public SchemaTest {
 protected:
  std::wstring Q(const wchar_t* table) { return db_->QualifiedTableName(table); }

  // An application database as the given layout left it, with the version
  // row set to version, three revisions and the definitions of three
  // identifiers (one of them without a data table).
  void BuildFixture(const std::wstring& version, Layout layout) {
    const std::wstring I = db_->IntegerType();
    ASSERT_EQ(db_->CreateKVTable(), 1);
    Exec(L"insert into " + Q(L"kvtable") + L" values (:1, :2)", {L"kobversion", version});
    if (layout == Layout::Before2016) {
      Exec(L"delete from " + Q(L"kvtable") + L" where key_ = :1", {L"authentication"});
    } else {
      ASSERT_EQ(db_->CreateCatTable(), 1);
      ASSERT_EQ(db_->CreateAuthTable(), 1);
      ASSERT_EQ(db_->CreatePermissionTable(), 1);
    }
    const std::wstring heads = L"database authorization branch";
    if (layout == Layout::Of2017) {
      ASSERT_EQ(db_->CreateRevTable(), 1);
      Exec(L"insert into " + Q(L"rev") +
           L" (id,branchid,parentbranch,parentrev,author,comment,catid) "
           L"values (3,2,2,2,'anna','first commit',1)");
    } else {
      const bool authorized = layout == Layout::Of2016;
      Exec(L"create table " + Q(L"rev") + L"(" + db_->IdColumnDefinition() + L"branchid " + I +
           L" not null,branchname " + db_->StringType(64) + L",parentbranch " + I + L",parentrev " +
           I + L",author " + db_->StringType(64) + L",comment text,ctime " + db_->DateTimeType() +
           L" default current_timestamp," +
           (authorized ? L"authid " + I + L",active " + I + L"," : L"") +
           L"constraint rev_branchid_parentrev_uc unique(branchid,parentrev),foreign key(branchid) "
           L"references " +
           Q(L"rev") + L"(id),foreign key (parentbranch) references " + Q(L"rev") +
           L"(id),foreign key (parentrev) references " + Q(L"rev") + L"(id)" +
           (authorized ? L",foreign key (authid) references " + Q(L"auth") + L"(id)" : L"") + L")");
      Exec(L"create unique index rev_branchname_uc on " + Q(L"rev") + L"(branchname)");
      Exec(L"create index rev_branchid_idx on " + Q(L"rev") + L"(branchid)");
      const std::wstring insert =
          L"insert into " + Q(L"rev") +
          L" (id,branchid,branchname,parentbranch,parentrev,author,comment) values ";
      Exec(insert + L"(1,1,:1,null,null,'system','" + heads + L"')",
           {authorized ? L"system" : L"trunk"});
      Exec(insert + L"(2,2,'master',1,1,'system','master branch')");
      Exec(insert + L"(3,2,null,2,2,'anna','first commit')");
      if (authorized) {
        Exec(L"update " + Q(L"rev") + L" set parentbranch = 2, parentrev = 2 where id = 1");
        Exec(L"update " + Q(L"rev") + L" set authid = 1, active = 1 where id = branchid");
      }
    }
    if (layout != Layout::Before2016) {
      ASSERT_EQ(db_->CreateCatMapTable(), 1);
    }
    Exec(L"create table " + Q(L"revdatadef") + L"(" + db_->IdColumnDefinition() + L"revid " + I +
         L" not null,identifier " + db_->StringType(128) + L" not null,idx " + I +
         L" not null,name " + db_->StringType(128) + L" not null,elementSpace " +
         db_->StringType(128) + L" not null," +
         L"constraint datadef_revid_identifier_idx_uc unique(revid,identifier,idx)," +
         L"constraint datadef_revid_identifier_name_uc unique(revid,identifier,name)," +
         L"foreign key (revid) references " + Q(L"rev") + L"(id))");
    Exec(L"create index revdatadef_revid_idx on " + Q(L"revdatadef") + L"(revid)");
    Exec(L"create index revdatadef_revid_identifier_idx on " + Q(L"revdatadef") +
         L"(revid,identifier)");
    ASSERT_EQ(db_->CreateRevDataMapTable(), 1);
    ASSERT_EQ(db_->CreateBranchMapTable(), 1);
    if (layout == Layout::Before2016) {
      Exec(L"delete from " + Q(L"revbranchmap") + L" where branchid = 1");
      Exec(L"create table " + Q(L"currentbranch") + L"(branchid " + I + L" not null primary key)");
      Exec(L"insert into " + Q(L"currentbranch") + L" values (2)");
    } else {
      ASSERT_EQ(db_->CreateCurrentBranchTable(), 1);
    }

    Exec(L"create table " + Q(L"Demand_data") + L"(id " + I + L", revid " + I + L", i " + I +
         L", j " + I + L", value " + I + L")");
    Exec(L"create table " + Q(L"Price_old") + L"(id " + I + L", revid " + I + L", k " + I +
         L", value " + I + L")");
    Exec(L"create table " + Q(L"Price_new") + L"(id " + I + L", revid " + I + L", k " + I +
         L", amount " + I + L")");
    // The latest definition of Price is written first, so only an ordered
    // read finds it last.
    const std::wstring def =
        L"insert into " + Q(L"revdatadef") + L" (revid,identifier,idx,name,elementSpace) values ";
    for (const wchar_t* row : {L"(3,'Price',1,'k','Region')", L"(3,'Price',0,'Price_new','')",
                               L"(2,'Demand',1,'i','Region')", L"(2,'Demand',2,'j','Product')",
                               L"(2,'Demand',0,'Demand_data','')", L"(2,'Price',1,'k','Region')",
                               L"(2,'Price',0,'Price_old','')", L"(2,'Ghost',0,'Ghost_data','')"})
      Exec(def + row);
  }

  void ExpectUpgraded() {
    std::wstring version;
    EXPECT_TRUE(db_->GetValue(L"kobversion", version));
    EXPECT_EQ(version, L"KOB-2019-06-01");
    ExpectColumns(false);
    ExpectIndexesAndKeys();
    ExpectInitialRows();
    ExpectIdentity();
    EXPECT_EQ(Query(L"select catid, authid, active from " + Q(L"rev") + L" where id = 3"),
              (std::vector<Row>{{L"1", L"", L""}}));
    EXPECT_EQ(Query(L"select identifier, revid, idx, columnname from " + Q(L"revdatadef") +
                    L" order by identifier, revid, idx"),
              (std::vector<Row>{{L"Demand", L"2", L"0", L"value"},
                                {L"Demand", L"2", L"1", L"i"},
                                {L"Demand", L"2", L"2", L"j"},
                                {L"Ghost", L"2", L"0", L""},
                                {L"Price", L"2", L"0", L""},
                                {L"Price", L"2", L"1", L""},
                                {L"Price", L"3", L"0", L"amount"},
                                {L"Price", L"3", L"1", L"k"}}));
  }

  // The statements verifying a current database runs: the version's read,
  // on SQLite the look whether the rev table's ids are lasting, the look
  // whether the indexes added since the version are there, and on MySQL the
  // look for foreign keys to rev that data and namespace tables no longer
  // have.
  std::size_t CurrentVersionQueries() const { return client() == dbkit::PostgreSQLClient ? 2 : 3; }

  // A fresh, empty application database for the next case.
  void Reset() {
    ASSERT_EQ(db_->DeleteApplicationDatabase(), 1) << Utf8(db_->getErrorMessage());
    db_ = Open();
  }
};

TEST_P(UpgradeTest, OlderVersionsAreUpgradedStepByStep) {
  for (const auto& c : kFixtures) {
    SCOPED_TRACE(Utf8(c.version));
    Reset();
    BuildFixture(c.version, c.layout);
    if (HasFatalFailure()) return;
    kobtest::LogCapture capture("KOBDB.ApplicationDB", log4cxx::Level::getTrace());
    ASSERT_EQ(db_->VerifyRevisionSupportObjects(), 1) << Utf8(db_->getErrorMessage());
    EXPECT_EQ(db_->getErrorMessage(), L"");
    const auto queries = capture.messages(kobtest::startingWith("Executing query: "));
    auto ran = [&](const std::string& fragment) {
      return std::any_of(queries.begin(), queries.end(), [&](const std::string& q) {
        return q.find(fragment) != std::string::npos;
      });
    };
    for (const auto& fragment : c.runs) EXPECT_TRUE(ran(fragment)) << fragment;
    for (const auto& fragment : c.skips) EXPECT_FALSE(ran(fragment)) << fragment;
    EXPECT_EQ(
        capture
            .messages(kobtest::startingWith("Upgrading KOB schema to KOB version 'KOB-2019-06-01'"))
            .size(),
        1u);
    EXPECT_EQ(
        capture.messages(kobtest::startingWith("Skipping column names of identifier Ghost")).size(),
        1u);
    ExpectUpgraded();

    // Verifying again finds the current version and changes nothing.
    kobtest::LogCapture again("KOBDB.ApplicationDB", log4cxx::Level::getTrace());
    EXPECT_EQ(db_->VerifyRevisionSupportObjects(), 1);
    EXPECT_EQ(again.messages(kobtest::startingWith("Executing query: ")).size(),
              CurrentVersionQueries());
  }
}

TEST_P(UpgradeTest, RepeatedUpgradeKeepsDataAndAddsNoRows) {
  Reset();
  BuildFixture(L"KOB-2015-11-30", Layout::Before2016);
  ASSERT_EQ(db_->VerifyRevisionSupportObjects(), 1);
  std::wstring authentication;
  ASSERT_TRUE(db_->GetValue(L"authentication", authentication));
  // What the service writes after the upgrade must survive a second run of
  // it (as happens when the version row could not be rewritten).
  Exec(L"insert into " + Q(L"auth") + L" (profile,active) values ('Other',1)");
  Exec(L"insert into " + Q(L"cat") + L" (category) values ('Sales')");
  Exec(L"update " + Q(L"rev") + L" set authid = (select id from " + Q(L"auth") +
       L" where profile = 'Other') where id = 2");
  Exec(L"update " + Q(L"rev") + L" set catid = (select id from " + Q(L"cat") +
       L" where category = 'Sales') where id = 3");
  Exec(L"update " + Q(L"kvtable") + L" set value = :1 where key_ = :2",
       {L"KOB-2015-11-30", L"kobversion"});

  ASSERT_EQ(db_->VerifyRevisionSupportObjects(), 1) << Utf8(db_->getErrorMessage());
  std::wstring version, again;
  EXPECT_TRUE(db_->GetValue(L"kobversion", version));
  EXPECT_EQ(version, L"KOB-2019-06-01");
  EXPECT_TRUE(db_->GetValue(L"authentication", again));
  EXPECT_EQ(again, authentication);
  EXPECT_EQ(Query(L"select count(*) from " + Q(L"revbranchmap") + L" where branchid = 1"),
            (std::vector<Row>{{L"1"}}));
  EXPECT_EQ(Query(L"select count(*) from " + Q(L"kvtable")), (std::vector<Row>{{L"3"}}));
  EXPECT_EQ(Query(L"select count(*) from " + Q(L"cat")), (std::vector<Row>{{L"2"}}));
  EXPECT_EQ(Query(L"select a.profile, c.category from " + Q(L"rev") + L" r2, " + Q(L"rev") +
                  L" r3, " + Q(L"auth") + L" a, " + Q(L"cat") +
                  L" c where r2.id = 2 and r3.id = 3 and a.id = r2.authid and c.id = r3.catid"),
            (std::vector<Row>{{L"Other", L"Sales"}}));
}

TEST_P(UpgradeTest, UpgradeBrokenOffPartWayIsCompletedLater) {
  Reset();
  BuildFixture(L"KOB-2015-11-30", Layout::Before2016);
  // A branch already named "system" stops the rev step at its rename.
  Exec(L"insert into " + Q(L"rev") +
       L" (id,branchid,branchname,parentbranch,parentrev,author) "
       L"values (4,4,'system',2,3,'anna')");
  ASSERT_EQ(db_->VerifyRevisionSupportObjects(), 1);
  EXPECT_NE(db_->getErrorMessage(), L"");
  std::wstring version;
  EXPECT_TRUE(db_->GetValue(L"kobversion", version));
  EXPECT_EQ(version, L"KOB-2015-11-30");
  // The steps after the failed one ran all the same.
  EXPECT_EQ(Query(L"select count(*) from " + Q(L"revbranchmap") + L" where branchid = 1"),
            (std::vector<Row>{{L"1"}}));

  Exec(L"update " + Q(L"rev") + L" set branchname = 'old system' where id = 4");
  ASSERT_EQ(db_->VerifyRevisionSupportObjects(), 1);
  EXPECT_EQ(db_->getErrorMessage(), L"");
  ExpectUpgraded();
}

TEST_P(UpgradeTest, CurrentNewerAndUnknownVersionsAreLeftAlone) {
  CreateSchema(*db_);
  for (const wchar_t* stored :
       {L"KOB-2019-06-01", L"KOB-2099-01-01", L"KOB-2019-06-01a", L"not a version", L""}) {
    SCOPED_TRACE(Utf8(stored));
    Exec(L"update " + Q(L"kvtable") + L" set value = :1 where key_ = :2", {stored, L"kobversion"});
    kobtest::LogCapture capture("KOBDB.ApplicationDB", log4cxx::Level::getTrace());
    EXPECT_EQ(db_->VerifyRevisionSupportObjects(), 1);
    EXPECT_EQ(capture.messages(kobtest::startingWith("Executing query: ")).size(),
              std::wstring(stored) == L"KOB-2019-06-01" ? CurrentVersionQueries() : 1u);
    EXPECT_EQ(capture
                  .messages(kobtest::startingWith(
                      "Verifying KOB version up-to-date, server needs 'KOB-2019-06-01', found '" +
                      Utf8(stored) + "'"))
                  .size(),
              1u);
    EXPECT_EQ(capture.messages(kobtest::startingWith("Upgrading")).size(), 0u);
    std::wstring version;
    EXPECT_TRUE(db_->GetValue(L"kobversion", version));
    EXPECT_EQ(version, stored);
  }
}

// A database of the current version made by a build before the index of
// revdatadef by identifier lacks it: opening it adds it and changes nothing
// else. While another session's transaction uses revdatadef, the index
// waits for it a moment only (it would hold back every reader of the table
// meanwhile): the opening succeeds without it, says so, and a later opening
// adds it. The database works without it.
TEST_P(UpgradeTest, ACurrentDatabaseOfAnEarlierBuildGetsTheIndexAddedSince) {
  CreateSchema(*db_);
  const std::wstring index = L"revdatadef_identifier_revid_idx";
  const auto indexed = [&] {
    const std::vector<std::wstring> indexes = Indexes(L"revdatadef");
    return std::count(indexes.begin(), indexes.end(), index) == 1;
  };
  const auto dropIndex = [&] {
    if (client() == dbkit::MySQLClient)
      Exec(L"drop index " + index + L" on " + Q(L"revdatadef"));
    else if (client() == dbkit::PostgreSQLClient)
      Exec(L"drop index " + db_->QuoteName(schema(), 1) + L"." + index);
    else
      Exec(L"drop index " + index);
  };
  ASSERT_TRUE(indexed());
  dropIndex();
  ASSERT_FALSE(indexed());
  EXPECT_EQ(db_->VerifyRevisionSupportObjects(), 1) << Utf8(db_->getErrorMessage());
  EXPECT_TRUE(indexed());
  ExpectIndexesAndKeys();
  std::wstring version;
  EXPECT_TRUE(db_->GetValue(L"kobversion", version));
  EXPECT_EQ(version, L"KOB-2019-06-01");

  if (client() == dbkit::SQLiteClient) return;  // one writer at a time: nothing to wait for
  dropIndex();
  // Another session reads revdatadef in a transaction that stays open (on
  // PostgreSQL a writer's lock, which a new index waits for).
  Exec(L"begin");
  if (client() == dbkit::PostgreSQLClient)
    Exec(L"lock table " + Q(L"revdatadef") + L" in row exclusive mode");
  else
    Exec(L"select count(*) from " + Q(L"revdatadef"));
  {
    kobtest::LogCapture capture("KOBDB.ApplicationDB", log4cxx::Level::getWarn());
    const std::unique_ptr<ApplicationDatabaseTemplate> opening = Open();
    EXPECT_EQ(opening->VerifyRevisionSupportObjects(), 1) << Utf8(opening->getErrorMessage());
    EXPECT_EQ(capture.count(kobtest::startingWith("Cannot add index " + Utf8(index) +
                                                  " to table revdatadef of ")),
              1);
    Exec(L"commit");
    EXPECT_FALSE(indexed());
    std::wstring stored;
    EXPECT_TRUE(opening->GetValue(L"kobversion", stored));
  }
  EXPECT_EQ(db_->VerifyRevisionSupportObjects(), 1) << Utf8(db_->getErrorMessage());
  EXPECT_TRUE(indexed());
}

// On MySQL, where the data and namespace tables of a category are made
// without a foreign key to rev, an opening drops the ones that earlier
// builds gave them, and no other foreign key: the fixed tables' stay, and so
// does another application's table's. While a transaction that wrote rev is
// open (it holds every table that references rev), a drop waits a moment
// only: the opening succeeds without it, says so, and a later one goes on.
TEST_P(UpgradeTest, AnOpeningDropsTheForeignKeysToRevThatMadeTablesNoLongerHave) {
  if (client() != dbkit::MySQLClient)
    GTEST_SKIP() << "the tables a category creation makes keep their foreign key to rev here";
  CreateSchema(*db_);
  using Keys = std::vector<std::pair<std::wstring, std::wstring>>;
  const Keys toRev{{L"revid", L"rev"}};
  const auto earlier = [&](const wchar_t* table) {
    Exec(L"create table " + Q(table) + L"(" + db_->IdColumnDefinition() + L"revid " +
         db_->IntegerType() + L" not null, v double, foreign key (revid) references " + Q(L"rev") +
         L"(id))");
  };
  for (const wchar_t* table : {L"data_Old_5", L"ns_Old", L"theirs"}) earlier(table);

  Exec(L"begin");
  Exec(L"insert into " + Q(L"rev") + L" (branchid) values (2)");
  {
    kobtest::LogCapture capture("KOBDB.ApplicationDB", log4cxx::Level::getWarn());
    const std::unique_ptr<ApplicationDatabaseTemplate> opening = Open();
    EXPECT_EQ(opening->VerifyRevisionSupportObjects(), 1) << Utf8(opening->getErrorMessage());
    EXPECT_EQ(opening->RevisionReferencesLeft(), 2u);
    EXPECT_EQ(capture.count(kobtest::startingWith("Cannot drop the foreign keys to rev of the data "
                                                  "and namespace tables of ")),
              1);
  }
  Exec(L"rollback");
  EXPECT_EQ(ForeignKeys(L"data_Old_5"), toRev);
  EXPECT_EQ(ForeignKeys(L"ns_Old"), toRev);

  kobtest::LogCapture capture("KOBDB.ApplicationDB", log4cxx::Level::getInfo());
  EXPECT_EQ(db_->VerifyRevisionSupportObjects(), 1) << Utf8(db_->getErrorMessage());
  EXPECT_EQ(db_->RevisionReferencesLeft(), 0u);
  EXPECT_EQ(ForeignKeys(L"data_Old_5"), Keys{});
  EXPECT_EQ(ForeignKeys(L"ns_Old"), Keys{});
  EXPECT_EQ(ForeignKeys(L"theirs"), toRev);
  ExpectIndexesAndKeys();
  EXPECT_EQ(capture.count(kobtest::startingWith("Dropped the foreign key to rev of 2 data and "
                                                "namespace tables of ")),
            1);
  EXPECT_EQ(capture.count(kobtest::atLevel("WARN")), 0);
  // Nothing is left to drop: a later opening, or a later try, only looks.
  EXPECT_EQ(db_->VerifyRevisionSupportObjects(), 1);
  EXPECT_EQ(db_->DropRevisionReferences(false), 0u);
  EXPECT_EQ(capture.count(kobtest::startingWith("Dropped")), 1);
}

// An SQLite file made before revision ids were lasting gives the highest id
// again once its row is deleted. Opening it makes the ids lasting and keeps
// the rows, the indexes and keys, the views that read rev and the session's
// foreign-key checks.
TEST_P(UpgradeTest, SQLiteRevisionIdsBecomeLasting) {
  if (client() != dbkit::SQLiteClient) GTEST_SKIP() << "the servers' ids were always lasting";
  Reset();
  std::wstring earlier = kobdb::DefineTable(*db_, kobdb::RevisionTable::Rev).create;
  earlier.erase(earlier.find(L" autoincrement"), std::wstring(L" autoincrement").size());
  Exec(earlier);
  CreateSchema(*db_);
  ApplicationDatabase app(connectString(), schema(), user(), password(), client(), L"text", 1, 1);
  ASSERT_EQ(app.Connect(L"/opt/kob/"), 1);
  const auto commit = [&](int branch) {
    kob::BranchInfo info;
    kob::Revision revision;
    EXPECT_EQ(app.GetBranchInfoById(branch, info), 1);
    EXPECT_EQ(app.AddRevision(1, branch, info.head, L"tester", L"", revision), 1)
        << Utf8(app.getErrorMessage());
    return revision.branchRev.rev;
  };
  const auto branch = [&](int revision, const std::wstring& name) {
    kob::BranchInfo info;
    EXPECT_EQ(app.CreateBranch(revision, name, L"tester", L"", info), 1)
        << Utf8(app.getErrorMessage());
    return info.id;
  };
  const int m1 = commit(2);
  const int top = branch(m1, L"top");
  const int t1 = commit(top);
  Exec(L"create view rev_heads as select id from " + Q(L"rev") + L" where id = branchid");
  const std::wstring allRows = L"select * from " + Q(L"rev") + L" order by id";
  const std::vector<Row> rows = Query(allRows);

  ASSERT_EQ(db_->VerifyRevisionSupportObjects(), 1);
  EXPECT_EQ(Query(L"select count(*) from sqlite_master where name = 'rev' and sql like "
                  L"'%autoincrement%'"),
            (std::vector<Row>{{L"1"}}));
  EXPECT_EQ(Query(allRows), rows);
  ExpectIndexesAndKeys();
  EXPECT_EQ(Query(L"select count(*) from rev_heads"), (std::vector<Row>{{L"3"}}));
  for (const wchar_t* setting : {L"foreign_keys", L"legacy_alter_table"}) {
    db_->SetCommandText(L"pragma " + std::wstring(setting));
    db_->GetCommand()->execute();
    ASSERT_TRUE(db_->GetCommand()->fetchNext());
    EXPECT_EQ(db_->GetCommand()->field(1).asInt(), std::wstring(setting) == L"foreign_keys" ? 1 : 0)
        << Utf8(setting);
  }

  ASSERT_EQ(app.DeleteBranch(top), 1);
  const int next = branch(m1, L"next");
  EXPECT_GT(next, t1);
  EXPECT_GT(commit(next), next);
}

INSTANTIATE_TEST_SUITE_P(Databases, UpgradeTest, ::testing::ValuesIn(AllBackends()),
                         BackendParamName);

}  // namespace
}  // namespace kobdbtest
