// The key-value store, counters, transactions and the statement log, on
// every database present.
#include <gtest/gtest.h>

#include "testdatabase.h"

namespace kobdbtest {
namespace {

class KeyValueTest : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    CreateSchema(*db_);
  }
  std::wstring Value(const std::wstring& key) {
    std::wstring value = L"<none>";
    db_->GetValue(key, value);
    db_->getErrorMessage();
    return value;
  }
};

TEST_P(KeyValueTest, MissingKeyKeepsValueAndReportsOnce) {
  std::wstring value = L"before";
  EXPECT_FALSE(db_->GetValue(L"missing", value));
  EXPECT_EQ(value, L"before");
  EXPECT_EQ(db_->getErrorMessage(), L"Key not found in application database");
  EXPECT_EQ(db_->getErrorMessage(), L"");
}

TEST_P(KeyValueTest, SetValueInsertsThenUpdatesWithBoundText) {
  const std::wstring key = L"o'neil\"; drop table kvtable; --";
  const std::wstring value = L"caf\u00e9 \U0001F600 ' :2";
  EXPECT_TRUE(db_->SetValue(key, value));
  EXPECT_EQ(Value(key), value);
  EXPECT_TRUE(db_->SetValue(key, L"second"));
  EXPECT_EQ(Value(key), L"second");
  EXPECT_EQ(Query(L"select count(*) from " + db_->QualifiedTableName(L"kvtable")),
            (std::vector<Row>{{L"4"}}));
}

TEST_P(KeyValueTest, ReservedKeysAreExactAndUnreachable) {
  db_->setErrorMessage(L"earlier");
  for (const wchar_t* reserved : {L"kobversion", L"identification", L"authentication"})
    EXPECT_FALSE(db_->SetValue(reserved, L"x")) << Utf8(reserved);
  EXPECT_EQ(db_->getErrorMessage(), L"earlier");

  const std::wstring identification = Value(L"identification");
  // Keys that differ from a reserved key only in case or blanks are
  // ordinary keys of their own on every database.
  for (const wchar_t* key :
       {L"KOBVERSION", L"kobversion ", L" kobversion", L"Identification", L"authentication  "}) {
    SCOPED_TRACE(Utf8(key));
    EXPECT_EQ(Value(key), L"<none>");
    EXPECT_TRUE(db_->SetValue(key, L"ordinary"));
    EXPECT_EQ(Value(key), L"ordinary");
  }
  EXPECT_EQ(Value(L"kobversion"), L"KOB-2019-06-01");
  EXPECT_EQ(Value(L"identification"), identification);
}

// A key a client sent may be megabytes: it is looked up as it is (no key
// that long is stored), and the connection says that its last statement
// held large values, which the service's lease then lets go of with the
// connection (LetGoOfLargeValues); a small one after it does not.
TEST_P(KeyValueTest, AKeyOfAMebibyteIsLookedUpAndSaidToBeLarge) {
  std::wstring value = L"before";
  EXPECT_FALSE(db_->GetValue(std::wstring(1 << 20, L'k'), value));
  EXPECT_EQ(db_->getErrorMessage(), L"Key not found in application database");
  EXPECT_EQ(value, L"before");
  EXPECT_TRUE(db_->HeldLargeValues());
  EXPECT_EQ(Value(L"kobversion"), L"KOB-2019-06-01");
  EXPECT_FALSE(db_->HeldLargeValues());
}

TEST_P(KeyValueTest, CountersCountFromStoredText) {
  EXPECT_EQ(db_->NextUniqueInteger(L"orders"), 1);
  EXPECT_EQ(Value(L"integerKey-orders"), L"1");
  EXPECT_EQ(db_->NextUniqueInteger(L"orders"), 2);
  EXPECT_EQ(Value(L"integerKey-orders"), L"2");

  const struct {
    const wchar_t* stored;
    int next;  // 0: refused, the value stays
  } cases[] = {{L"  41", 42}, {L"+6", 7}, {L"-0", 1}, {L"007", 8}, {L"abc", 0},
               {L"-3", 0},    {L"7x", 0}, {L"", 0},   {L"4 2", 0}, {L"99999999999999999999", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf8(c.stored));
    ASSERT_TRUE(db_->SetValue(L"integerKey-c", c.stored));
    EXPECT_EQ(db_->NextUniqueInteger(L"c"), c.next);
    const std::string error = Utf8(db_->getErrorMessage());
    if (c.next != 0) continue;
    EXPECT_EQ(Value(L"integerKey-c"), c.stored);
    if (std::wstring(c.stored).size() < 20) {
      EXPECT_EQ(error, "Counter c holds \"" + Utf8(c.stored) +
                           "\", which is not a whole number of 0 or more");
    }
  }
  // The largest number has been handed out: nothing wraps round.
  ASSERT_TRUE(db_->SetValue(L"integerKey-c", L"2147483647"));
  EXPECT_EQ(db_->NextUniqueInteger(L"c"), 0);
  EXPECT_NE(db_->getErrorMessage(), L"");
  EXPECT_EQ(Value(L"integerKey-c"), L"2147483647");
}

TEST_P(KeyValueTest, CounterDrawnInsideATransactionBelongsToIt) {
  ASSERT_EQ(db_->BeginTransaction(), 1);
  EXPECT_EQ(db_->NextUniqueInteger(L"orders"), 1);
  EXPECT_EQ(db_->NextUniqueInteger(L"orders"), 2);
  ASSERT_EQ(db_->RollbackTransaction(), 1);
  EXPECT_EQ(Value(L"integerKey-orders"), L"<none>");
  // Outside one, each draw is committed at once, and the level the
  // connection's transactions run at is what it was.
  EXPECT_EQ(db_->NextUniqueInteger(L"orders"), 1);
  EXPECT_EQ(Value(L"integerKey-orders"), L"1");
  EXPECT_TRUE(db_->GetConnection().autoCommit());
  EXPECT_EQ(db_->GetConnection().isolationLevel(), dbkit::IsolationLevel::Serializable);
}

TEST_P(KeyValueTest, TransactionsCommitAndRollBack) {
  ASSERT_EQ(db_->BeginTransaction(), 1);
  ASSERT_TRUE(db_->SetValue(L"k", L"rolled back"));
  ASSERT_EQ(db_->RollbackTransaction(), 1);
  EXPECT_EQ(Value(L"k"), L"<none>");

  ASSERT_EQ(db_->BeginTransaction(), 1);
  ASSERT_TRUE(db_->SetValue(L"k", L"kept"));
  ASSERT_EQ(db_->CommitTransaction(), 1);
  EXPECT_EQ(Query(L"select value from " + db_->QualifiedTableName(L"kvtable") + L" where key_ = :1",
                  {L"k"}),
            (std::vector<Row>{{L"kept"}}));
  // Auto-commit is on again: a plain change is visible at once.
  ASSERT_TRUE(db_->SetValue(L"k", L"auto"));
  EXPECT_EQ(Query(L"select value from " + db_->QualifiedTableName(L"kvtable") + L" where key_ = :1",
                  {L"k"}),
            (std::vector<Row>{{L"auto"}}));
}

TEST_P(KeyValueTest, StatementsAreLoggedWithoutSecrets) {
  kobtest::LogCapture capture("KOBDB.ApplicationDB", log4cxx::Level::getTrace());
  const std::wstring secret = password().empty() ? L"pw-never-logged" : password();
  ApplicationDatabaseTemplate db(connectString(), schema(), user(), secret, client(), L"text", 1);
  ASSERT_EQ(db.Connect(L"/opt/kob/"), 1);
  ASSERT_TRUE(db.SetValue(L"token", L"value-never-logged"));
  const auto queries = capture.messages(kobtest::startingWith("Executing query: "));
  ASSERT_GE(queries.size(), 3u);
  EXPECT_EQ(queries[1].rfind("Executing query: select value from ", 0), 0u) << queries[1];
  for (const auto& line : capture.lines()) {
    EXPECT_EQ(line.message.find(Utf8(secret)), std::string::npos) << line.message;
    EXPECT_EQ(line.message.find("value-never-logged"), std::string::npos) << line.message;
  }
}

INSTANTIATE_TEST_SUITE_P(Databases, KeyValueTest, ::testing::ValuesIn(AllBackends()),
                         BackendParamName);

}  // namespace
}  // namespace kobdbtest
