// Behaviour of the kit that the conformance table does not show: SQLite's
// write locking and quoting, commands outliving their connection, and the
// exception's text.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "dbkit/dbkit.h"
#include "dbkit_test/servers.h"

namespace dbkit {
namespace {

class SQLiteKit : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = ::testing::TempDir() + test::uniqueName("dbkit_sqlite") + ".db";
    file_ = std::wstring(path_.begin(), path_.end());
  }
  void TearDown() override {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
      std::remove((path_ + suffix).c_str());
  }
  void open(Connection& c) {
    c.setOption(L"SQLITE.LIBS", L"/nowhere/sqlite3.dll");  // accepted, not used
    c.connect(file_, L"", L"", SQLiteClient);
  }
  static int count(Connection& c, const std::wstring& sql) {
    Command cmd(c, sql);
    cmd.execute();
    EXPECT_TRUE(cmd.fetchNext());
    return cmd.field(1).asInt();
  }

  std::string path_;
  std::wstring file_;
};

// Two pooled connections that read before they write would fail at once on a
// lock upgrade; beginning immediately makes the second one wait its turn.
TEST_F(SQLiteKit, WriteTransactionsOnOneFileWaitForEachOther) {
  Connection a, b;
  open(a);
  open(b);
  Command(a, L"pragma journal_mode = WAL").execute();
  Command(a, L"create table t (n integer)").execute();

  a.setAutoCommit(false);
  EXPECT_EQ(count(a, L"select count(*) from t"), 0);
  Command(a, L"insert into t values (1)").execute();

  int seenByB = -1;
  std::thread other([&] {
    b.setAutoCommit(false);
    seenByB = count(b, L"select count(*) from t");  // waits for a's commit
    Command(b, L"insert into t values (2)").execute();
    b.setAutoCommit(true);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  a.setAutoCommit(true);
  other.join();
  EXPECT_EQ(seenByB, 1);
  EXPECT_EQ(count(a, L"select count(*) from t"), 2);
}

TEST_F(SQLiteKit, DoubleQuotesNameIdentifiersOnly) {
  Connection c;
  open(c);
  Command(c, L"create table t (\"a b\" integer)").execute();
  Command(c, L"insert into t values (5)").execute();
  EXPECT_EQ(count(c, L"select \"a b\" from t"), 5);
  EXPECT_THROW(Command(c, L"select \"no such column\" from t").execute(), Exception);
}

TEST_F(SQLiteKit, OneTextMayHoldSeveralStatements) {
  Connection c;
  open(c);
  Command cmd(c, L"create table t (s text); insert into t values (:1); select s || :1 from t");
  cmd.param(1).setText(L"ab");
  cmd.execute();
  ASSERT_TRUE(cmd.fetchNext());
  EXPECT_EQ(cmd.field(1).asText(), L"abab");
}

TEST_F(SQLiteKit, CommandsMayBeMadeBeforeConnectAndOutliveTheConnection) {
  auto c = std::make_unique<Connection>();
  Command cmd(*c, L"select :1 + 1");
  EXPECT_THROW(cmd.execute(), Exception);  // not connected yet
  open(*c);
  cmd.param(1).setInt(41);
  cmd.execute();
  ASSERT_TRUE(cmd.fetchNext());
  EXPECT_EQ(cmd.field(1).asInt(), 42);
  cmd.prepare();
  c.reset();  // the command stays a valid object
  EXPECT_THROW(cmd.execute(), Exception);
  EXPECT_FALSE(cmd.fetchNext());
}

TEST_F(SQLiteKit, OpeningAFileInAMissingDirectoryFails) {
  Connection c;
  EXPECT_THROW(c.connect(L"/no/such/dir/x.db", L"", L"", SQLiteClient), Exception);
  EXPECT_FALSE(c.isConnected());
  EXPECT_THROW(c.connect(file_, L"", L"", 12), Exception);  // unknown client code
}

TEST(KitException, FullTextIsTheMessageThenNestedLines) {
  Exception plain(L"only");
  EXPECT_EQ(plain.fullText(), L"only");
  Exception e(L"commit failed ä", {L"DETAIL: key (p)=(99)", L"rollback failed"});
  EXPECT_EQ(e.message(), L"commit failed ä");
  EXPECT_EQ(e.fullText(), L"commit failed ä\nDETAIL: key (p)=(99)\nrollback failed");
  EXPECT_STREQ(e.what(), "commit failed \xC3\xA4\nDETAIL: key (p)=(99)\nrollback failed");
  Exception copy = e;
  EXPECT_STREQ(copy.what(), e.what());
}

}  // namespace
}  // namespace dbkit
