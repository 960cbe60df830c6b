// The connection pool of an application database object, and the
// transaction guard: reuse in list order, dead, discarded and unreleased
// connections (also one whose last statement bound a client's megabytes,
// which an idle connection would keep), the bound with its wait, idle connections closed, a failed
// commit that must not hand an open transaction back to the pool, and a
// transaction that lost a conflict, which is never committed. Run on every
// database present.
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <log4cxx/level.h>

#include "kobclient.h"
#include "appdb/applicationdatabaseref.h"
#include "appdb/transactionguard.h"
#include "testing/eventually.h"
#include "testing/logcapture.h"
#include "testservice.h"

namespace kobservicetest {
namespace {

// Connections stay open while idle unless a test says otherwise.
class Pool : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    Timings().idleConnectionTime = std::chrono::hours(1);
  }

  ShortTimings restore;
};

TEST_P(Pool, ConcurrentLeasesUseTwoConnectionsThenTheFirstIsReused) {
  TestService service(GetParam());
  ASSERT_TRUE(service.Start());
  auto db = service.Database(service.Name(L"pool"));
  EXPECT_EQ(db->PoolSize(), 1u);  // left idle by the table verification
  ApplicationDatabase* first;
  {
    ApplicationDatabaseRef a(db->GetDatabaseConnection());
    ApplicationDatabaseRef b(db->GetDatabaseConnection());
    EXPECT_NE(a.Get(), b.Get());
    first = a.Get().get();
  }
  EXPECT_EQ(db->PoolSize(), 2u);
  ApplicationDatabaseRef again(db->GetDatabaseConnection());
  EXPECT_EQ(again.Get().get(), first);
}

TEST_P(Pool, DeadDiscardedAndUnreleasedConnectionsAreNotHandedOut) {
  TestService service(GetParam());
  ASSERT_TRUE(service.Start());
  auto db = service.Database(service.Name(L"pool"));
  kobtest::LogCapture log("KOBService.ApplicationDB", log4cxx::Level::getInfo());

  {  // The server went away from an idle connection.
    ApplicationDatabaseRef lease(db->GetDatabaseConnection());
    lease->GetConnection().disconnect();
  }
  {
    ApplicationDatabaseRef lease(db->GetDatabaseConnection());
    EXPECT_TRUE(lease->GetConnection().isAlive());
  }
  EXPECT_EQ(log.count(kobtest::startingWith("Removing dead database connection ")), 1);
  EXPECT_EQ(db->PoolSize(), 1u);

  // The connection of the lease that binds a large key, looked at after it.
  std::shared_ptr<ApplicationDatabase> large;
  {  // A lease that discards its connection.
    ApplicationDatabaseRef lease(db->GetDatabaseConnection());
    lease.Discard();
  }
  {  // One whose last statement bound a key of a mebibyte.
    ApplicationDatabaseRef lease(db->GetDatabaseConnection());
    std::wstring value;
    EXPECT_FALSE(lease->GetValue(std::wstring(1 << 20, L'k'), value));
    lease->getErrorMessage();
    large = lease.Get();
  }
  // It let go of the key when its lease was released (in the call that
  // bound it, while the call's room in the peer memory budget still
  // counted it), not when the pool next drops discarded connections.
  EXPECT_FALSE(large->HeldLargeValues());
  EXPECT_FALSE(large->GetConnection().isConnected());
  large.reset();
  ApplicationDatabase* replacement;
  {
    ApplicationDatabaseRef lease(db->GetDatabaseConnection());
    replacement = lease.Get().get();
    std::wstring value;
    EXPECT_FALSE(lease->GetValue(std::wstring(1024, L'k'), value));
    lease->getErrorMessage();
  }
  EXPECT_EQ(log.count(kobtest::startingWith("Removing discarded database connection ")), 2);
  EXPECT_EQ(db->PoolSize(), 1u);

  // Taken without a lease: never handed out again.
  std::shared_ptr<ApplicationDatabase> kept = db->GetDatabaseConnection();
  EXPECT_EQ(kept.get(), replacement);
  ApplicationDatabaseRef other(db->GetDatabaseConnection());
  EXPECT_NE(other.Get(), kept);
  EXPECT_EQ(db->PoolSize(), 2u);
}

// At DBMaxConnections a taker waits until a lease comes back and gets that
// connection (no third one is made); when none comes back within
// DBConnectionWait it is refused with 1010.
TEST_P(Pool, AFullPoolMakesATakerWaitForAReturnThenRefuses) {
  {
    TestService service(GetParam(), "<DBMaxConnections>2</DBMaxConnections>");
    ASSERT_TRUE(service.Start());
    auto db = service.Database(service.Name(L"bounded"));
    kobtest::LogCapture log("KOBService.ApplicationDB", log4cxx::Level::getInfo());
    auto first = std::make_unique<ApplicationDatabaseRef>(db->GetDatabaseConnection());
    ApplicationDatabaseRef second(db->GetDatabaseConnection());
    ApplicationDatabase* const returned = first->Get().get();
    std::promise<ApplicationDatabase*> taken;
    std::thread taker([&] {
      try {
        ApplicationDatabaseRef third(db->GetDatabaseConnection());
        taken.set_value(third.Get().get());
      } catch (...) {
        taken.set_exception(std::current_exception());
      }
    });
    const std::string waiting = "All 2 connections of database ";
    EXPECT_TRUE(
        kobtest::eventually([&] { return log.count(kobtest::startingWith(waiting)) == 1; }));
    first.reset();
    EXPECT_EQ(taken.get_future().get(), returned);
    taker.join();
    EXPECT_EQ(db->PoolSize(), 2u);
  }
  TestService service(GetParam(),
                      "<DBMaxConnections>2</DBMaxConnections><DBConnectionWait>200</"
                      "DBConnectionWait>");
  ASSERT_TRUE(service.Start());
  const std::wstring name = service.Name(L"bounded");
  auto db = service.Database(name);
  ApplicationDatabaseRef first(db->GetDatabaseConnection());
  ApplicationDatabaseRef second(db->GetDatabaseConnection());
  const auto start = std::chrono::steady_clock::now();
  const UserError refused = UserErrorOf([&] { db->GetDatabaseConnection(); });
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  EXPECT_EQ(refused.code, 1010);
  EXPECT_EQ(refused.message, L"Unable to connect to database " + name +
                                 L": all 2 connections of its pool stayed in use for 200 ms");
  EXPECT_EQ(db->PoolSize(), 2u);
}

// DBConnectionWait 0: no wait at all, the taker at the bound is refused at
// once (it was read as the default 10 s).
TEST_P(Pool, AWaitOfZeroRefusesAtOnce) {
  TestService service(GetParam(),
                      "<DBMaxConnections>1</DBMaxConnections><DBConnectionWait>0</"
                      "DBConnectionWait>");
  ASSERT_TRUE(service.Start());
  const std::wstring name = service.Name(L"nowait");
  auto db = service.Database(name);
  kobtest::LogCapture log("KOBService.ApplicationDB", log4cxx::Level::getInfo());
  {
    ApplicationDatabaseRef only(db->GetDatabaseConnection());
    const UserError refused = UserErrorOf([&] { db->GetDatabaseConnection(); });
    EXPECT_EQ(refused.code, 1010);
    EXPECT_EQ(refused.message, L"Unable to connect to database " + name +
                                   L": all 1 connections of its pool are in use");
  }
  EXPECT_EQ(log.count(kobtest::startingWith("All 1 connections of database ")), 0);
  ApplicationDatabaseRef again(db->GetDatabaseConnection());  // free again: taken
  EXPECT_TRUE(again);
}

// Connections nobody has leased for idleConnectionTime are closed, down to
// none; the next lease makes a new one.
TEST_P(Pool, IdleConnectionsAreClosed) {
  Timings().sweepPeriod = std::chrono::milliseconds(10);
  Timings().idleConnectionTime = std::chrono::milliseconds(50);
  TestService service(GetParam());
  ASSERT_TRUE(service.Start());
  auto db = service.Database(service.Name(L"idle"));
  {
    ApplicationDatabaseRef a(db->GetDatabaseConnection());
    ApplicationDatabaseRef b(db->GetDatabaseConnection());
    ApplicationDatabaseRef c(db->GetDatabaseConnection());
    EXPECT_EQ(db->PoolSize(), 3u);
  }
  EXPECT_TRUE(kobtest::eventually([&] { return db->PoolSize() == 0u; }));
  ApplicationDatabaseRef again(db->GetDatabaseConnection());
  std::wstring value;
  EXPECT_FALSE(again->GetValue(L"absent", value));
}

// A deferred foreign key fails the commit itself. The guard rolls the
// transaction back before the connection goes back, so the next lease of
// that connection starts clean and the commit's error text is kept.
TEST_P(Pool, FailedCommitIsRolledBackBeforeTheConnectionGoesBack) {
  if (GetParam() == Backend::MySQL)
    GTEST_SKIP() << "MariaDB checks foreign keys at once, never at commit";
  TestService service(GetParam());
  ASSERT_TRUE(service.Start());
  const std::wstring name = service.Name(L"guard");
  auto db = service.Database(name);
  const std::wstring parent = service.Table(name, L"guardparent");
  const std::wstring child = service.Table(name, L"guardchild");
  service.Exec(name, L"create table " + parent + L" (id integer primary key)");
  service.Exec(name, L"create table " + child + L" (p integer references " + parent +
                         L" (id) deferrable initially deferred)");
  // The pool has one idle connection: every lease below gets it.
  ASSERT_EQ(db->PoolSize(), 1u);
  auto run = [](ApplicationDatabaseRef& lease, const std::wstring& statement) {
    lease->SetCommandText(statement);
    lease->GetCommand()->execute();
  };
  {
    ApplicationDatabaseRef lease(db->GetDatabaseConnection());
    if (GetParam() == Backend::SQLite) run(lease, L"pragma foreign_keys = on");
    TransactionGuard guard(lease);
    run(lease, L"insert into " + child + L" (p) values (1)");
    EXPECT_FALSE(guard.Commit());
    EXPECT_FALSE(lease->getErrorMessage().empty());
  }
  ASSERT_EQ(db->PoolSize(), 1u) << "a connection that rolled back stays in the pool";
  {
    ApplicationDatabaseRef lease(db->GetDatabaseConnection());
    TransactionGuard guard(lease);
    run(lease, L"insert into " + parent + L" (id) values (5)");
    EXPECT_TRUE(guard.Commit()) << lease->getErrorMessage();
  }
  ApplicationDatabaseRef reader(db->GetDatabaseConnection());
  run(reader,
      L"select (select count(*) from " + child + L"), (select count(*) from " + parent + L")");
  ASSERT_TRUE(reader->GetCommand()->fetchNext());
  EXPECT_EQ(reader->GetCommand()->field(1).asInt(), 0);
  EXPECT_EQ(reader->GetCommand()->field(2).asInt(), 1);
}

// A deadlock victim's transaction is gone on MySQL, and a statement after it
// would run in a new one, outside the turn the lost one began with: a
// transaction in which a statement failed for a conflict runs no further
// statement, each refused as a conflict as PostgreSQL refuses them, and is
// never committed, even when its caller went on past the failure (as it
// does past a rights read, which reports none).
TEST_P(Pool, TransactionThatLostAConflictIsNeverCommitted) {
  if (GetParam() == Backend::SQLite)
    GTEST_SKIP() << "SQLite's writers run one at a time: they meet in no deadlock";
  TestService service(GetParam());
  ASSERT_TRUE(service.Start());
  auto db = service.Database(service.Name(L"guard"));
  {
    ApplicationDatabaseRef lease(db->GetDatabaseConnection());
    ASSERT_TRUE(lease->SetValue(L"a", L"0") && lease->SetValue(L"b", L"0"));
  }
  ApplicationDatabaseRef first(db->GetDatabaseConnection());
  ApplicationDatabaseRef second(db->GetDatabaseConnection());
  auto one = std::make_unique<TransactionGuard>(first);
  auto two = std::make_unique<TransactionGuard>(second);
  ASSERT_TRUE(first->SetValue(L"a", L"1"));
  ASSERT_TRUE(second->SetValue(L"b", L"2"));
  // Each waits for the other's key: the server fails one of them.
  std::future<bool> firstWrote =
      std::async(std::launch::async, [&] { return first->SetValue(L"b", L"1"); });
  const bool secondWrote = second->SetValue(L"a", L"2");
  ASSERT_NE(firstWrote.get(), secondWrote);
  ApplicationDatabaseRef& victim = secondWrote ? first : second;
  std::unique_ptr<TransactionGuard>& lost = secondWrote ? one : two;
  std::unique_ptr<TransactionGuard>& won = secondWrote ? two : one;
  EXPECT_NE(victim->getErrorMessage(), L"");
  const long conflicts = victim->ConflictCount();
  EXPECT_FALSE(victim->SetValue(L"after", L"lost"));
  EXPECT_TRUE(victim->errorIsConflict());
  EXPECT_GT(victim->ConflictCount(), conflicts);
  EXPECT_FALSE(lost->Commit());
  EXPECT_TRUE(won->Commit());
  lost.reset();
  won.reset();
  std::wstring value;
  EXPECT_FALSE(victim->GetValue(L"after", value)) << std::string(value.begin(), value.end());
  EXPECT_TRUE(victim->GetValue(L"a", value)) << "the connection runs statements again";
}

TEST_P(Pool, GuardWithoutCommitRollsBack) {
  TestService service(GetParam());
  ASSERT_TRUE(service.Start());
  auto db = service.Database(service.Name(L"guard"));
  {
    ApplicationDatabaseRef lease(db->GetDatabaseConnection());
    TransactionGuard guard(lease);
    ASSERT_TRUE(lease->SetValue(L"k", L"v"));
  }
  ApplicationDatabaseRef lease(db->GetDatabaseConnection());
  std::wstring value;
  EXPECT_FALSE(lease->GetValue(L"k", value));
}

// The server ends the session while a transaction is open: the guard's
// rollback fails, and the lease discards the connection instead of handing
// it out again.
TEST_P(Pool, FailedRollbackDiscardsTheConnection) {
  if (GetParam() == Backend::SQLite)
    GTEST_SKIP() << "an SQLite session cannot be ended from outside";
  TestService service(GetParam());
  ASSERT_TRUE(service.Start());
  auto db = service.Database(service.Name(L"guard"));
  auto run = [](ApplicationDatabaseRef& lease, const std::wstring& statement) {
    lease->SetCommandText(statement);
    lease->GetCommand()->execute();
  };
  const bool postgres = GetParam() == Backend::PostgreSQL;
  kobtest::LogCapture log("KOBService.ApplicationDB", log4cxx::Level::getInfo());
  {
    ApplicationDatabaseRef victim(db->GetDatabaseConnection());
    run(victim, postgres ? L"select pg_backend_pid()" : L"select connection_id()");
    ASSERT_TRUE(victim->GetCommand()->fetchNext());
    const std::wstring session = victim->GetCommand()->field(1).asText();
    while (victim->GetCommand()->fetchNext()) {
    }
    TransactionGuard guard(victim);
    ASSERT_TRUE(victim->SetValue(L"k", L"v"));
    ApplicationDatabaseRef killer(db->GetDatabaseConnection());
    run(killer, postgres ? L"select pg_terminate_backend(" + session + L")" : L"kill " + session);
  }
  ApplicationDatabaseRef next(db->GetDatabaseConnection());
  EXPECT_EQ(log.count(kobtest::startingWith("Removing discarded database connection ")), 1);
  std::wstring value;
  EXPECT_FALSE(next->GetValue(L"k", value));
}

INSTANTIATE_TEST_SUITE_P(Databases, Pool, ::testing::ValuesIn(AllBackends()), BackendParamName);

}  // namespace
}  // namespace kobservicetest
