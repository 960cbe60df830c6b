// One table of behaviour every back end of the kit must show, run against
// SQLite (always) and the PostgreSQL, MariaDB and ODBC test servers when their
// variables are set (the kit's back ends of testing/databases.h).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "dbkit/dbkit.h"
#include "dbkit_test/servers.h"
#include "testing/databases.h"
#include "testing/eventually.h"

namespace dbkit {
namespace {

using kobtest::Backend;

std::wstring W(const std::string& s) { return std::wstring(s.begin(), s.end()); }

class KitConformance : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    const Backend b = GetParam();
    if (b == Backend::SQLite) {
      file_ = ::testing::TempDir() + test::uniqueName("dbkit") + ".db";
      args_.client = SQLiteClient;
      args_.connectString = W(file_);
    } else {
      auto args = test::serverFromEnv(b);
      if (!args)
        GTEST_SKIP() << kobtest::BackendName(b) << " test server not configured (variable unset)";
      args_ = *args;
    }
    table_ = test::uniqueName("kt");
    connect(db_);
    exec(db_, "create table " + table_ + " (id integer, txt varchar(200), num double precision)");
  }

  void TearDown() override {
    if (db_.isConnected() || !table_.empty()) {
      try {
        Connection c;
        connect(c);
        for (const auto& t : dropLater_) exec(c, "drop table " + t);
        exec(c, "drop table " + table_);
      } catch (...) {
      }
    }
    if (!file_.empty()) {
      for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        std::remove((file_ + suffix).c_str());
    }
  }

  bool is(int client) const { return test::ClientOf(GetParam()) == client; }
  // Through the ODBC driver of the PostgreSQL test server.
  bool odbc() const { return GetParam() == Backend::ODBC; }
  void connect(Connection& c) {
    ASSERT_NO_THROW(c.connect(args_.connectString, args_.user, args_.password, args_.client))
        << "cannot reach the " << kobtest::BackendName(GetParam()) << " server of "
        << args_.envName;
  }

  static void exec(Connection& c, const std::string& sql) {
    Command cmd(c, W(sql));
    cmd.execute();
  }

  // Number of rows of the table, read on a separate connection.
  int countFromOutside(const std::string& where = "1=1") {
    Connection other;
    connect(other);
    Command cmd(other, W("select count(*) from " + table_ + " where " + where));
    cmd.execute();
    EXPECT_TRUE(cmd.fetchNext());
    return cmd.field(1).asInt();
  }

  // Statement text that reads the session's id, and one that ends session id
  // from another connection.
  std::wstring sessionIdSql() const {
    return is(MySQLClient) ? L"select connection_id()" : L"select pg_backend_pid()";
  }
  std::wstring killSql(int id) const {
    // PostgreSQL waits (up to 10 s) until the session has ended.
    return is(MySQLClient) ? L"kill " + std::to_wstring(id)
                           : L"select pg_terminate_backend(" + std::to_wstring(id) + L", 10000)";
  }

  // Ends db_'s session from a second connection, as a server restart would.
  void killSession() {
    Command id(db_, sessionIdSql());
    id.execute();
    ASSERT_TRUE(id.fetchNext());
    int session = id.field(1).asInt();
    Connection killer;
    connect(killer);
    Command kill(killer, killSql(session));
    kill.execute();
    while (kill.fetchNext()) {
    }
    if (is(MySQLClient)) {
      // KILL returns before the session is gone; wait until it has left.
      Command left(killer, L"select count(*) from information_schema.processlist where id = :1");
      left.param(1).setInt(session);
      kobtest::eventually(
          [&] {
            left.execute();
            return left.fetchNext() && left.field(1).asInt() == 0;
          },
          std::chrono::seconds(10));
    }
  }

  std::string quoteIdent(const std::string& name) const {
    return is(MySQLClient) ? "`" + name + "`" : "\"" + name + "\"";
  }

  test::ServerArgs args_;
  std::string file_;
  std::string table_;
  std::vector<std::string> dropLater_;
  Connection db_;
};

TEST_P(KitConformance, MarkersBindByNumberInAnyOrderAndRepeat) {
  Command ins(db_, W("insert into " + table_ + " (num, txt, id) values (:3, :1, :2)"));
  ins.param(2).setInt(7);
  ins.param(3).setDouble(1.5);
  ins.param(1).setText(L"seven");
  ins.execute();

  // A repeated marker, markers in a string, a quoted identifier and comments.
  Command sel(db_, W("select ':1', txt, id + :2 as " + quoteIdent("c:1") + " /* :3 */ from " +
                     table_ + " where id = :2 and (txt = :1 or txt = :1) -- :4\n"));
  sel.param(1).setText(L"seven");
  sel.param(2).setInt(7);
  EXPECT_THROW(sel.param(3), Exception);
  EXPECT_THROW(sel.param(4), Exception);
  sel.execute();
  ASSERT_TRUE(sel.fetchNext());
  EXPECT_EQ(sel.field(1).asText(), L":1");
  EXPECT_EQ(sel.field(2).asText(), L"seven");
  EXPECT_EQ(sel.field(3).asInt(), 14);
  EXPECT_FALSE(sel.fetchNext());
}

TEST_P(KitConformance, TypedParametersAndFieldsConvert) {
  struct Row {
    int id;
    const wchar_t* txt;
    double num;
  };
  const Row rows[] = {
      {2147483647, L"17", 0.1},
      {-2147483647 - 1, L"  -42abc", -2.5e300},
      {0, L"", 1e-300},
  };
  Command ins(db_, W("insert into " + table_ + " values (:1, :2, :3)"));
  for (const auto& r : rows) {
    ins.param(1).setInt(r.id);
    ins.param(2).setText(r.txt);
    ins.param(3).setDouble(r.num);
    ins.execute();
  }
  Command sel(db_, W("select id, txt, num from " + table_ + " where id = :1"));
  for (const auto& r : rows) {
    sel.param(1).setInt(r.id);
    sel.execute();
    ASSERT_TRUE(sel.fetchNext()) << r.id;
    EXPECT_EQ(sel.field(1).asInt(), r.id);
    EXPECT_EQ(sel.field(1).asText(), std::to_wstring(r.id));
    EXPECT_EQ(sel.field(1).asDouble(), static_cast<double>(r.id));
    EXPECT_EQ(sel.field(2).asText(), r.txt);
    EXPECT_EQ(sel.field(3).asDouble(), r.num);
    EXPECT_FALSE(sel.fetchNext());
  }
  // Text read as numbers, numbers read as text.
  sel.param(1).setInt(2147483647);
  sel.execute();
  ASSERT_TRUE(sel.fetchNext());
  EXPECT_EQ(sel.field(2).asInt(), 17);
  EXPECT_EQ(sel.field(2).asDouble(), 17.0);
  EXPECT_EQ(sel.field(3).asText(), L"0.1");
  EXPECT_EQ(sel.field(3).asNarrowText(), "0.1");
  sel.param(1).setInt(-2147483647 - 1);
  sel.execute();
  ASSERT_TRUE(sel.fetchNext());
  EXPECT_EQ(sel.field(2).asInt(), -42);

  // A text parameter compared with an integer column, and the other way.
  Command mixed(db_, W("select count(*) from " + table_ + " where txt = :1"));
  mixed.param(1).setText(L"17");
  mixed.execute();
  ASSERT_TRUE(mixed.fetchNext());
  EXPECT_EQ(mixed.field(1).asInt(), 1);
}

TEST_P(KitConformance, NullsReadAsZeroOrEmpty) {
  exec(db_, "insert into " + table_ + " values (null, null, null)");
  Command ins(db_, W("insert into " + table_ + " values (1, :1, :2)"));  // never set: NULL
  ins.execute();
  Command sel(db_, W("select id, txt, num from " + table_));
  sel.execute();
  int rows = 0;
  while (sel.fetchNext()) {
    ++rows;
    EXPECT_EQ(sel.field(2).asText(), L"");
    EXPECT_EQ(sel.field(2).asNarrowText(), "");
    EXPECT_EQ(sel.field(2).asInt(), 0);
    EXPECT_EQ(sel.field(3).asDouble(), 0.0);
    EXPECT_EQ(sel.field(3).asText(), L"");
  }
  EXPECT_EQ(rows, 2);
  EXPECT_EQ(countFromOutside("txt is null and num is null"), 2);
}

TEST_P(KitConformance, UnicodeTextRoundTrips) {
  const std::wstring text = L"Grüße € 中文 \U0001D11E ok";
  Command ins(db_, W("insert into " + table_ + " (id, txt) values (1, :1)"));
  ins.param(1).setText(text);
  ins.execute();
  Command sel(db_, W("select txt, id from " + table_ + " where txt = :1"));
  sel.param(1).setText(text);
  sel.execute();
  ASSERT_TRUE(sel.fetchNext());
  EXPECT_EQ(sel.field(1).asText(), text);
  EXPECT_EQ(sel.field(1).asNarrowText(), "Grüße € 中文 \xF0\x9D\x84\x9E ok");
  // A literal in the statement text crosses the same way.
  Command lit(db_, L"select 'Ä𝄞'");
  lit.execute();
  ASSERT_TRUE(lit.fetchNext());
  EXPECT_EQ(lit.field(1).asText(), L"Ä\U0001D11E");
}

// A date-time column written and read as text gives back the text written,
// on PostgreSQL also when the session starts with another output style.
TEST_P(KitConformance, DateTimesReadBackAsWritten) {
  const bool pg = is(PostgreSQLClient) || odbc();
  const std::string table = test::uniqueName("kd");
  exec(db_, "create table " + table + " (id integer, at " + (pg ? "timestamp" : "datetime") + ")");
  dropLater_.push_back(table);
  const std::wstring written[] = {L"2024-02-29 07:08:09", L"1753-01-01 00:00:00",
                                  L"9999-12-31 23:59:59"};
  Command ins(db_, W("insert into " + table + " values (:1, :2)"));
  for (int k = 0; k < 3; ++k) {
    ins.param(1).setInt(k);
    ins.param(2).setText(written[k]);
    ins.execute();
  }
  const auto readBack = [&](Connection& c) {
    Command sel(c, W("select at from " + table + " order by id"));
    sel.execute();
    for (const std::wstring& text : written) {
      ASSERT_TRUE(sel.fetchNext());
      EXPECT_EQ(sel.field(1).asText(), text);
    }
  };
  readBack(db_);
  if (!is(PostgreSQLClient)) return;
  // The style a server's or a role's settings may give every session.
  const char* before = std::getenv("PGOPTIONS");
  const std::string kept = before != nullptr ? before : "";
  setenv("PGOPTIONS", "-c DateStyle=SQL,DMY", 1);
  Connection other;
  connect(other);
  if (before != nullptr)
    setenv("PGOPTIONS", kept.c_str(), 1);
  else
    unsetenv("PGOPTIONS");
  Command style(other, L"show DateStyle");
  style.execute();
  ASSERT_TRUE(style.fetchNext());
  EXPECT_EQ(style.field(1).asText().substr(0, 3), L"ISO");
  readBack(other);
}

TEST_P(KitConformance, TextHoldingNulKeepsItsLengthOrIsRefused) {
  if (odbc())
    GTEST_SKIP() << "the ODBC test server is PostgreSQL, whose driver cuts text at a NUL; SQL "
                    "Server stores it";
  const std::wstring text(L"ab\0cd", 5);
  Command ins(db_, W("insert into " + table_ + " (id, txt) values (1, :1)"));
  ins.param(1).setText(text);
  if (is(PostgreSQLClient)) {
    // PostgreSQL cannot store it: refused, never cut at the NUL.
    const auto expectRefused = [](const std::function<void()>& call) {
      try {
        call();
        ADD_FAILURE() << "text holding NUL was accepted";
      } catch (const Exception& e) {
        EXPECT_EQ(e.message(),
                  L"PostgreSQL cannot store text holding a NUL character (the value of marker :1)");
      }
    };
    expectRefused([&] { ins.execute(); });
    EXPECT_EQ(countFromOutside(), 0);
    // Queued, refused the same way before anything is sent: the executions
    // queued before it stay queued.
    ins.param(1).setText(L"fine");
    ins.queue();
    ins.param(1).setText(text);
    expectRefused([&] { ins.queue(); });
    ins.flush();
    EXPECT_EQ(countFromOutside(), 1);
    EXPECT_EQ(countFromOutside("txt = 'fine'"), 1);
    return;
  }
  ins.execute();
  Command sel(db_, W("select txt from " + table_ + " where id = 1"));
  sel.execute();
  ASSERT_TRUE(sel.fetchNext());
  EXPECT_EQ(sel.field(1).asText(), text);
}

TEST_P(KitConformance, AutoCommitOffHoldsWorkUntilSwitchedOn) {
  EXPECT_TRUE(db_.autoCommit());
  db_.setAutoCommit(true);  // the mode in force: nothing happens
  db_.setAutoCommit(false);
  Command ins(db_, W("insert into " + table_ + " (id) values (:1)"));
  ins.param(1).setInt(1);
  ins.execute();
  EXPECT_EQ(countFromOutside(), 0);
  db_.rollback();
  EXPECT_FALSE(db_.autoCommit());  // rollback leaves the mode alone

  ins.param(1).setInt(2);
  ins.execute();
  db_.setAutoCommit(false);  // no commit either
  ins.param(1).setInt(3);
  ins.execute();
  EXPECT_EQ(countFromOutside(), 0);
  db_.setAutoCommit(true);
  EXPECT_EQ(countFromOutside(), 2);
  EXPECT_EQ(countFromOutside("id = 1"), 0);

  // Back in auto-commit mode every statement is committed on its own, and a
  // rollback has nothing to undo.
  ins.param(1).setInt(4);
  ins.execute();
  db_.rollback();
  EXPECT_EQ(countFromOutside("id = 4"), 1);
}

TEST_P(KitConformance, FailedStatementInsideTransaction) {
  db_.setAutoCommit(false);
  exec(db_, "insert into " + table_ + " (id) values (1)");
  EXPECT_THROW(exec(db_, "insert into no_such_table_" + table_ + " values (1)"), Exception);
  if (is(PostgreSQLClient)) {
    // The server aborted the transaction: committing it must not pass as a
    // success.
    EXPECT_THROW(db_.setAutoCommit(true), Exception);
    EXPECT_EQ(countFromOutside(), 0);
  } else {
    // The failed statement alone is undone (the PostgreSQL ODBC driver rolls
    // back to a savepoint); the caller decides.
    db_.setAutoCommit(true);
    EXPECT_EQ(countFromOutside(), 1);
  }
  EXPECT_TRUE(db_.autoCommit());
  exec(db_, "insert into " + table_ + " (id) values (2)");
  EXPECT_EQ(countFromOutside("id = 2"), 1);
}

TEST_P(KitConformance, RefusedCommitLeavesAutoCommitOnAndNothingOpen) {
  // The database refuses the COMMIT: a deferred foreign key is checked by
  // it. MySQL checks every constraint at once, and refuses a COMMIT only
  // when a lock on the whole server (the global read lock) stops it, which
  // would hold up the writers of every test beside this one on the shared
  // server: one of them that waits for a row lock whose holder waits for the
  // global lock is a cycle that neither its lock manager nor InnoDB sees.
  // There, a COMMIT that fails as its session is lost
  // (LostSessionFailsCommitAndAliveTest) takes the same way back.
  if (is(MySQLClient)) GTEST_SKIP() << "MySQL refuses a commit only for a lock on the whole server";
  std::string parent = test::uniqueName("kp");
  exec(db_, "create table " + parent + " (id integer primary key)");
  dropLater_.insert(dropLater_.begin(), parent);  // dropped after the child
  const std::string child = test::uniqueName("kc");
  exec(db_, "create table " + child + " (p integer references " + parent +
                "(id) deferrable initially deferred)");
  dropLater_.insert(dropLater_.begin(), child);

  db_.setAutoCommit(false);
  exec(db_, "insert into " + table_ + " (id) values (1)");
  exec(db_, "insert into " + child + " values (99)");
  try {
    db_.setAutoCommit(true);
    ADD_FAILURE() << "the commit was accepted";
  } catch (const Exception& e) {
    EXPECT_FALSE(e.message().empty());
  }
  EXPECT_TRUE(db_.autoCommit());
  EXPECT_EQ(countFromOutside(), 0);
  // No transaction is left open: the next statement is committed at once.
  exec(db_, "insert into " + table_ + " (id) values (2)");
  EXPECT_EQ(countFromOutside("id = 2"), 1);
}

TEST_P(KitConformance, LostSessionFailsCommitAndAliveTest) {
  if (is(SQLiteClient)) {
    EXPECT_TRUE(db_.isAlive());
  } else {
    EXPECT_TRUE(db_.isAlive());
    db_.setAutoCommit(false);
    exec(db_, "insert into " + table_ + " (id) values (1)");
    killSession();
    EXPECT_THROW(db_.setAutoCommit(true), Exception);
    EXPECT_TRUE(db_.autoCommit());
    EXPECT_EQ(countFromOutside(), 0);
    EXPECT_TRUE(db_.isConnected());
    EXPECT_FALSE(db_.isAlive());
    // Queued executions fail too, without waiting for outcomes that never
    // come.
    Command queued(db_, W("insert into " + table_ + " (id) values (2)"));
    EXPECT_THROW(
        {
          queued.queue();
          queued.flush();
        },
        Exception);
  }
  EXPECT_NE(db_.nativeHandles().connection, nullptr);
  db_.disconnect();
  db_.disconnect();
  EXPECT_FALSE(db_.isConnected());
  EXPECT_FALSE(db_.isAlive());
  EXPECT_EQ(db_.nativeHandles().connection, nullptr);
  EXPECT_THROW(exec(db_, "select 1"), Exception);
  // The same object connects again.
  connect(db_);
  EXPECT_TRUE(db_.isAlive());
  EXPECT_EQ(countFromOutside(), 0);
}

TEST_P(KitConformance, IsolationLevelAppliesToTransactions) {
  if (is(SQLiteClient)) {
    db_.setIsolationLevel(IsolationLevel::Serializable);  // accepted; always serializable
    EXPECT_EQ(db_.isolationLevel(), IsolationLevel::Serializable);
    return;
  }
  const std::wstring query =
      is(MySQLClient) ? L"select @@tx_isolation" : L"show transaction_isolation";
  const std::pair<IsolationLevel, std::wstring> levels[] = {
      {IsolationLevel::Serializable, L"serializable"},
      {IsolationLevel::ReadCommitted, L"read committed"},
      {IsolationLevel::RepeatableRead, L"repeatable read"},
  };
  for (const auto& [level, expected] : levels) {
    db_.setIsolationLevel(level);
    db_.setAutoCommit(false);
    Command cmd(db_, query);
    cmd.execute();
    ASSERT_TRUE(cmd.fetchNext());
    std::wstring text = cmd.field(1).asText();
    for (auto& c : text) c = c == L'-' ? L' ' : std::towlower(c);
    EXPECT_EQ(text, expected);
    db_.setAutoCommit(true);
  }
}

TEST_P(KitConformance, ErrorsCarryTheDatabaseText) {
  std::string missing = "no_such_" + table_;
  try {
    exec(db_, "select * from " + missing);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_NE(e.message().find(W(missing)), std::wstring::npos) << e.what();
    EXPECT_EQ(e.fullText().substr(0, e.message().size()), e.message());
    EXPECT_NE(std::string(e.what()).find(missing), std::string::npos);
  }
  // A refused login does not show the password in its text.
  if (!is(SQLiteClient) && !odbc()) {
    Connection bad;
    try {
      bad.connect(args_.connectString, L"no_such_user", L"wrong-secret-pw", args_.client);
      FAIL() << "connected with a wrong password";
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()).find("wrong-secret-pw"), std::string::npos);
      EXPECT_FALSE(e.message().empty());
    }
    EXPECT_FALSE(bad.isConnected());
  }
  // Misuse of the kit itself.
  Command cmd(db_, W("select id from " + table_ + " where id = :1"));
  EXPECT_THROW(cmd.param(2), Exception);
  EXPECT_THROW(cmd.field(1), Exception);  // no row yet
  cmd.execute();
  EXPECT_FALSE(cmd.fetchNext());
  EXPECT_THROW(db_.connect(args_.connectString, args_.user, args_.password, args_.client),
               Exception);
}

// The kind of the exception that call throws; nullopt when it throws none.
template <class Call>
std::optional<ErrorKind> KindOf(Call call) {
  try {
    call();
  } catch (const Exception& e) {
    return e.kind();
  }
  return std::nullopt;
}

TEST_P(KitConformance, FailuresTellWhetherRunningAgainMayHelp) {
  std::string keyed = test::uniqueName("kk");
  exec(db_, "create table " + keyed + " (id integer primary key, n integer)");
  dropLater_.insert(dropLater_.begin(), keyed);
  exec(db_, "insert into " + keyed + " values (1, 0)");
  exec(db_, "insert into " + keyed + " values (2, 0)");
  EXPECT_EQ(KindOf([&] { exec(db_, "insert into " + keyed + " values (1, 0)"); }),
            ErrorKind::UniqueViolation);
  EXPECT_EQ(KindOf([&] { exec(db_, "select * from no_such_" + table_); }), ErrorKind::Other);
  if (is(SQLiteClient)) return;  // one writer at a time: no conflict to provoke

  Connection other;
  connect(other);
  if (!is(MySQLClient)) {
    // A serializable transaction that updates a row another one changed
    // since it began.
    db_.setIsolationLevel(IsolationLevel::Serializable);
    db_.setAutoCommit(false);
    exec(db_, "select n from " + keyed + " where id = 1");
    exec(other, "update " + keyed + " set n = 1 where id = 1");
    EXPECT_EQ(KindOf([&] { exec(db_, "update " + keyed + " set n = 2 where id = 1"); }),
              ErrorKind::SerializationFailure);
    db_.rollback();
    db_.setAutoCommit(true);
  }
  if (odbc()) return;
  // Two transactions that each wait for the other's row: one is the
  // deadlock's victim.
  db_.setAutoCommit(false);
  other.setAutoCommit(false);
  exec(db_, "update " + keyed + " set n = 3 where id = 1");
  exec(other, "update " + keyed + " set n = 3 where id = 2");
  std::optional<ErrorKind> first;
  std::thread waiter(
      [&] { first = KindOf([&] { exec(db_, "update " + keyed + " set n = 4 where id = 2"); }); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto second = KindOf([&] { exec(other, "update " + keyed + " set n = 4 where id = 1"); });
  other.rollback();
  other.setAutoCommit(true);
  waiter.join();
  db_.rollback();
  db_.setAutoCommit(true);
  // One of them, and only one, is the victim.
  EXPECT_NE(first.has_value(), second.has_value());
  EXPECT_EQ(first.value_or(second.value_or(ErrorKind::Other)), ErrorKind::Deadlock);
}

// A deadlock found while the rows of a locking read are being read, in a
// buffered and in a streamed result: the reader, holding fewer locks than
// the writer it waits for, is the victim, and its failure says so by the
// server's number, whatever text arrives with it.
TEST_P(KitConformance, DeadlockWhileReadingRowsIsADeadlock) {
  if (!is(MySQLClient)) return;  // the others do not lock what they read
  std::string keyed = test::uniqueName("kr");
  exec(db_, "create table " + keyed + " (id integer primary key, n integer)");
  dropLater_.insert(dropLater_.begin(), keyed);
  db_.setAutoCommit(false);
  {
    Command ins(db_, W("insert into " + keyed + " values (:1, 0)"));
    for (int i = 1; i <= 300; ++i) {
      ins.param(1).setInt(i);
      ins.execute();
    }
  }
  db_.setAutoCommit(true);
  for (const ResultMode mode : {ResultMode::Buffered, ResultMode::Streamed}) {
    Connection writer;
    connect(writer);
    writer.setIsolationLevel(IsolationLevel::Serializable);
    db_.setIsolationLevel(IsolationLevel::Serializable);
    writer.setAutoCommit(false);
    exec(writer, "update " + keyed + " set n = n + 1 where id >= 10");  // the heavier side
    db_.setAutoCommit(false);
    exec(db_, "update " + keyed + " set n = n + 1 where id = 1");
    std::optional<Exception> failure;
    std::thread reader([&] {
      try {
        Command all(db_, W("select id from " + keyed + " order by id"));
        all.execute(mode);
        while (all.fetchNext()) {
        }
      } catch (const Exception& e) {
        failure = e;
      }
    });
    // The reader's select runs (and comes to wait for the writer's rows, a
    // wait the server does not always show as one); then the writer wants
    // its row. Whichever comes first, the reader ends in the cycle.
    Connection watcher;
    connect(watcher);
    EXPECT_TRUE(kobtest::eventually([&] {
      Command reading(watcher, W("select count(*) from information_schema.processlist where "
                                 "info like 'select id from " + keyed + "%'"));
      reading.execute();
      return reading.fetchNext() && reading.field(1).asInt() > 0;
    }));
    std::optional<ErrorKind> writerKind =
        KindOf([&] { exec(writer, "update " + keyed + " set n = n + 1 where id = 1"); });
    reader.join();
    db_.rollback();
    db_.setAutoCommit(true);
    writer.rollback();
    writer.setAutoCommit(true);
    EXPECT_EQ(writerKind, std::nullopt);
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->kind(), ErrorKind::Deadlock) << failure->what();
    EXPECT_EQ(failure->message().find(L"Lost the connection"), std::wstring::npos)
        << failure->what();
  }
}

TEST_P(KitConformance, PreparedCommandRunsAgainWithNewValues) {
  Command ins(db_, W("insert into " + table_ + " (id, txt, num) values (:1, :2, :3)"));
  ins.prepare();
  for (int i = 1; i <= 20; ++i) {
    ins.param(1).setInt(i);
    ins.param(2).setText(L"row " + std::to_wstring(i));
    if (i % 2 == 0) {
      ins.param(3).setDouble(i / 4.0);
    } else {
      ins.param(3).setInt(i);  // another type on the same marker
    }
    ins.execute();
  }
  Command sel(db_, W("select txt, num from " + table_ + " where id = :1"));
  sel.prepare();
  for (int i : {20, 3, 11}) {
    sel.param(1).setInt(i);
    sel.execute();
    ASSERT_TRUE(sel.fetchNext());
    EXPECT_EQ(sel.field(1).asText(), L"row " + std::to_wstring(i));
    EXPECT_EQ(sel.field(2).asDouble(), i % 2 == 0 ? i / 4.0 : i);
    EXPECT_FALSE(sel.fetchNext());
  }
  // Executing again before reading every row ends the earlier result.
  Command all(db_, W("select id from " + table_ + " order by id"));
  all.prepare();
  all.execute();
  ASSERT_TRUE(all.fetchNext());
  all.execute();
  int n = 0;
  while (all.fetchNext()) ++n;
  EXPECT_EQ(n, 20);
  // A new text on a prepared command, inside a transaction.
  db_.setAutoCommit(false);
  ins.setCommandText(W("delete from " + table_ + " where id > :1"));
  ins.prepare();
  ins.param(1).setInt(10);
  ins.execute();
  db_.setAutoCommit(true);
  EXPECT_EQ(countFromOutside(), 10);
}

// Fills the table with ids 1..n, txt of 0 to 199 characters.
void fillRows(Connection& c, const std::string& table, int n) {
  c.setAutoCommit(false);
  Command ins(c, W("insert into " + table + " (id, txt) values (:1, :2)"));
  ins.prepare();
  for (int i = 1; i <= n; ++i) {
    ins.param(1).setInt(i);
    ins.param(2).setText(std::wstring(i % 200, L'x'));
    ins.execute();
  }
  c.setAutoCommit(true);
}

TEST_P(KitConformance, StreamedResultDeliversEveryRow) {
  fillRows(db_, table_, 3000);
  Command sel(db_, W("select id, txt from " + table_ + " where id > :1 order by id"));
  sel.prepare();
  sel.param(1).setInt(0);
  for (int pass = 0; pass < 2; ++pass) {
    sel.execute(ResultMode::Streamed);
    int n = 0;
    bool inOrder = true;
    while (sel.fetchNext()) {
      ++n;
      inOrder =
          inOrder && sel.field(1).asInt() == n && sel.field(2).asText().size() == size_t(n % 200);
    }
    EXPECT_EQ(n, 3000);
    EXPECT_TRUE(inOrder);
    EXPECT_FALSE(sel.fetchNext());  // the end stays the end
  }
  // Executing again part-way ends the command's own result quietly.
  sel.execute(ResultMode::Streamed);
  ASSERT_TRUE(sel.fetchNext());
  sel.param(1).setInt(2990);
  sel.execute(ResultMode::Streamed);
  int n = 0;
  while (sel.fetchNext()) ++n;
  EXPECT_EQ(n, 10);
  // The connection is free again.
  Command count(db_, W("select count(*) from " + table_));
  count.execute();
  ASSERT_TRUE(count.fetchNext());
  EXPECT_EQ(count.field(1).asInt(), 3000);
}

TEST_P(KitConformance, OtherUseOfTheConnectionEndsAStreamedResult) {
  fillRows(db_, table_, 2000);
  Command sel(db_, W("select id from " + table_ + " order by id"));
  // Made on the heap, below the stack: the connection meets it before the
  // streamed command when it ends every result at a commit, as it may meet
  // any command made earlier. Its stored result stays open meanwhile.
  auto countCommand = std::make_unique<Command>(db_, W("select count(*) from " + table_));
  Command& count = *countCommand;
  auto countRows = [&] {
    count.execute();
    EXPECT_TRUE(count.fetchNext());
    return count.field(1).asInt();
  };

  sel.execute(ResultMode::Streamed);
  ASSERT_TRUE(sel.fetchNext());
  EXPECT_EQ(countRows(), 2000);
  EXPECT_THROW(sel.fetchNext(), Exception);  // never a silently shorter result

  // Inside a transaction: the commit ends the result and still commits.
  db_.setAutoCommit(false);
  exec(db_, "insert into " + table_ + " (id) values (5000)");
  sel.execute(ResultMode::Streamed);
  ASSERT_TRUE(sel.fetchNext());
  db_.setAutoCommit(true);
  EXPECT_THROW(sel.fetchNext(), Exception);
  EXPECT_EQ(countFromOutside("id = 5000"), 1);

  // A buffered result is not ended by others.
  sel.execute();
  ASSERT_TRUE(sel.fetchNext());
  EXPECT_EQ(countRows(), 2001);
  int n = 1;
  while (sel.fetchNext()) ++n;
  EXPECT_EQ(n, 2001);
}

TEST_P(KitConformance, ErrorPartWayThroughAStreamedResultIsThrown) {
  fillRows(db_, table_, 3000);
  // Row 1500 fails to compute: division by zero, integer overflow.
  std::string failing = "1/(1500 - id)";
  if (is(SQLiteClient)) failing = "abs((id - 1501) - 9223372036854775807)";
  if (is(MySQLClient)) failing = "id + (9223372036854775807 - 1499)";
  Command sel(db_, W("select id, " + failing + " from " + table_));
  int rows = 0;
  auto readAll = [&] {
    sel.execute(ResultMode::Streamed);
    while (sel.fetchNext()) ++rows;
  };
  EXPECT_THROW(readAll(), Exception);
  EXPECT_LT(rows, 3000);
  EXPECT_FALSE(sel.fetchNext());
  // The connection is usable afterwards.
  Command count(db_, W("select count(*) from " + table_));
  count.execute(ResultMode::Streamed);
  ASSERT_TRUE(count.fetchNext());
  EXPECT_EQ(count.field(1).asInt(), 3000);
}

// Queued executions, in a transaction and in auto-commit mode, prepared and
// not: all land, across several reads of their outcomes (every 256 on
// PostgreSQL), and a use of the connection by another command sees them
// first.
TEST_P(KitConformance, QueuedExecutionsAllLand) {
  Command none(db_, W("insert into " + table_ + " (id) values (:1)"));
  none.flush();  // nothing queued
  for (const bool inTransaction : {true, false}) {
    const int rows = inTransaction ? 3000 : 600;  // SQLite commits each on its own
    exec(db_, "delete from " + table_);
    db_.setAutoCommit(!inTransaction);
    Command ins(db_, W("insert into " + table_ + " (id, txt) values (:1, :2)"));
    if (inTransaction) ins.prepare();
    for (int i = 1; i <= rows; ++i) {
      ins.param(1).setInt(i);
      ins.param(2).setText(std::wstring(i % 200, L'q'));
      ins.queue();
    }
    Command count(db_, W("select count(*), sum(id), sum(length(txt)) from " + table_));
    count.execute();
    ASSERT_TRUE(count.fetchNext()) << inTransaction;
    EXPECT_EQ(count.field(1).asInt(), rows) << inTransaction;
    EXPECT_EQ(count.field(2).asDouble(), rows * (rows + 1) / 2.0) << inTransaction;
    int length = 0;
    for (int i = 1; i <= rows; ++i) length += i % 200;
    EXPECT_EQ(count.field(3).asInt(), length) << inTransaction;
    ins.flush();
    ins.flush();
    db_.setAutoCommit(true);
    EXPECT_EQ(countFromOutside(), rows) << inTransaction;
  }
}

// A unique violation among queued executions is thrown, by queue or flush,
// as execute throws it; the transaction then rolls back and the connection
// serves on. In auto-commit mode too.
TEST_P(KitConformance, QueuedUniqueViolationIsThrown) {
  const std::string keyed = test::uniqueName("kq");
  exec(db_, "create table " + keyed + " (id integer primary key)");
  dropLater_.insert(dropLater_.begin(), keyed);
  for (const bool inTransaction : {true, false}) {
    exec(db_, "delete from " + keyed);
    db_.setAutoCommit(!inTransaction);
    Command ins(db_, W("insert into " + keyed + " values (:1)"));
    ins.prepare();
    std::optional<ErrorKind> kind = KindOf([&] {
      for (int i = 1; i <= 1000; ++i) {
        ins.param(1).setInt(i == 700 ? 3 : i);  // past two reads on PostgreSQL
        ins.queue();
      }
      ins.flush();
    });
    EXPECT_EQ(kind, ErrorKind::UniqueViolation) << inTransaction;
    EXPECT_EQ(KindOf([&] { ins.flush(); }), std::nullopt) << "thrown once";
    if (inTransaction) {
      db_.rollback();
      db_.setAutoCommit(true);
      Connection other;
      connect(other);
      Command count(other, W("select count(*) from " + keyed));
      count.execute();
      ASSERT_TRUE(count.fetchNext());
      EXPECT_EQ(count.field(1).asInt(), 0);
    }
    ins.param(1).setInt(5000);
    ins.execute();
    Command found(db_, W("select count(*) from " + keyed + " where id = 5000"));
    found.execute();
    ASSERT_TRUE(found.fetchNext());
    EXPECT_EQ(found.field(1).asInt(), 1) << inTransaction;
  }
}

// Every other use of the connection waits for queued executions first; an
// error that wait meets is thrown by that use or, when it cannot throw, by
// the next one, and never lets the transaction commit.
TEST_P(KitConformance, ErrorMetByAnotherUseIsNotLost) {
  const std::string keyed = test::uniqueName("kw");
  exec(db_, "create table " + keyed + " (id integer primary key)");
  dropLater_.insert(dropLater_.begin(), keyed);
  using Use = std::function<void(std::unique_ptr<Command>&)>;
  const std::pair<const char*, Use> uses[] = {
      {"select on another command",
       [&](auto&) {
         Command sel(db_, W("select count(*) from " + keyed));
         sel.execute();
       }},
      {"commit", [&](auto&) { db_.setAutoCommit(true); }},
      {"isolation change", [&](auto&) { db_.setIsolationLevel(IsolationLevel::Serializable); }},
      {"alive test", [&](auto&) { db_.isAlive(); }},
      {"new text", [&](auto& ins) { ins->setCommandText(L"select 1"); }},
      {"destruction", [&](auto& ins) { ins.reset(); }},
  };
  for (const auto& [name, use] : uses) {
    db_.setAutoCommit(false);
    exec(db_, "insert into " + keyed + " values (1)");
    auto ins = std::make_unique<Command>(db_, W("insert into " + keyed + " values (:1)"));
    std::optional<ErrorKind> kind = KindOf([&] {
      for (int i = 2; i <= 10; ++i) {
        ins->param(1).setInt(i == 6 ? 1 : i);
        ins->queue();
      }
      use(ins);
      db_.setAutoCommit(true);  // the next use that can throw
    });
    EXPECT_EQ(kind, ErrorKind::UniqueViolation) << name;
    if (!db_.autoCommit()) db_.rollback();
    db_.setAutoCommit(true);
    EXPECT_TRUE(db_.isAlive()) << name;
    Command count(db_, W("select count(*) from " + keyed));
    count.execute();
    ASSERT_TRUE(count.fetchNext());
    EXPECT_EQ(count.field(1).asInt(), 0) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, KitConformance, ::testing::ValuesIn(kobtest::KitBackends()),
                         kobtest::BackendParamName);

}  // namespace
}  // namespace dbkit
