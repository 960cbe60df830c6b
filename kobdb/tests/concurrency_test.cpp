// What threads share in the database layer: a counter that many connections
// draw from at once, and the category lock that two connections claim, on
// every database present; the turn of writers that lose conflicts, which one
// takes alone; a label that two connections number at once, as two service
// processes do; a revision written while another session holds a category's
// tables; and the hold that binding takes on an identifier object, which one
// service object serves to every connection.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <thread>

#include "identifierdatabase.h"
#include "kobdb/multidimensionalidentifier.h"
#include "kobdb/setidentifier.h"
#include "testdatabase.h"
#include "testing/eventually.h"

namespace kobdbtest {
namespace {

class CounterTest : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    CreateSchema(*db_);
  }
};

TEST_P(CounterTest, DrawersAtOnceAllGetTheirNumbers) {
  constexpr int kThreads = 16, kDraws = 200;
  std::vector<std::vector<int>> drawn(kThreads);
  std::vector<std::string> errors(kThreads);
  std::vector<std::unique_ptr<ApplicationDatabaseTemplate>> connections;
  for (int t = 0; t < kThreads; ++t) connections.push_back(Open());
  ASSERT_FALSE(HasFailure());
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < kDraws; ++i) {
        const int n = connections[t]->NextUniqueInteger(L"orders");
        if (n == 0) errors[t] = Utf8(connections[t]->getErrorMessage());
        drawn[t].push_back(n);
      }
    });
  go = true;  // the first draws meet on a counter that does not exist yet
  for (auto& thread : threads) thread.join();

  std::set<int> numbers;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(errors[t], "") << "thread " << t;
    numbers.insert(drawn[t].begin(), drawn[t].end());
  }
  EXPECT_EQ(numbers.size(), static_cast<std::size_t>(kThreads * kDraws));
  EXPECT_EQ(*numbers.begin(), 1);
  EXPECT_EQ(*numbers.rbegin(), kThreads * kDraws);
}

INSTANTIATE_TEST_SUITE_P(Databases, CounterTest, ::testing::ValuesIn(AllBackends()),
                         BackendParamName);

// The category lock of an application database, held by one connection
// across the transactions it ends (where a DDL statement commits, a
// category creation is several): another connection's claim does not get
// it, and when its wait runs out it counts as a conflict; once let go, the
// lock is the other's. Where a creation is one transaction there is no such
// lock, and every claim is granted at once.
using CategoryLockTest = BackendTest;

TEST_P(CategoryLockTest, HeldAcrossTransactionsUntilLetGo) {
  using std::chrono::seconds;
  const std::unique_ptr<ApplicationDatabaseTemplate> one = Open(), two = Open();
  ASSERT_FALSE(HasFailure());
  const bool locks = one->DdlCommits();
  ASSERT_EQ(one->ClaimCategoryCreation(seconds(0)), 1) << Utf8(one->getErrorMessage());
  ASSERT_EQ(one->BeginTransaction(), 1);
  ASSERT_EQ(one->CommitTransaction(), 1);

  const long conflicts = two->ConflictCount();
  EXPECT_EQ(two->ClaimCategoryCreation(seconds(0)), locks ? 0 : 1);
  EXPECT_EQ(two->ConflictCount(), conflicts + (locks ? 1 : 0));
  EXPECT_EQ(one->ReleaseCategoryCreation(), 1) << Utf8(one->getErrorMessage());
  EXPECT_EQ(two->ClaimCategoryCreation(seconds(0)), 1) << Utf8(two->getErrorMessage());
  EXPECT_EQ(one->ClaimCategoryCreation(seconds(0)), locks ? 0 : 1);
  EXPECT_EQ(two->ReleaseCategoryCreation(), 1) << Utf8(two->getErrorMessage());
  // Let go twice: the second release finds it not held.
  EXPECT_EQ(two->ReleaseCategoryCreation(), locks ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(Databases, CategoryLockTest, ::testing::ValuesIn(AllBackends()),
                         BackendParamName);

// The turn: a transaction that takes it alone waits for those that hold it
// shared, and one that asks for it shared later waits behind the one alone,
// although only shared holders were there when it asked; plain reads of the
// table that carries it pass.
class TurnTest : public CounterTest {
 protected:
  // How many statements that take the turn wait in the server.
  int Waiting() { return StatementsUnderWay(L"%" + schema() + L"%kvtable%"); }
};

TEST_P(TurnTest, OneAloneWaitsForTheSharedAndHoldsBackTheLater) {
  using Turn = ApplicationDatabaseTemplate::Turn;
  std::unique_ptr<ApplicationDatabaseTemplate> holder = Open(), alone = Open(), later = Open();
  ASSERT_FALSE(HasFailure());
  holder->SetTurn(Turn::kShared);
  alone->SetTurn(Turn::kAlone);
  later->SetTurn(Turn::kShared);
  ASSERT_EQ(holder->BeginTransaction(), 1) << Utf8(holder->getErrorMessage());

  std::atomic<bool> aloneBegun{false}, laterBegun{false};
  std::thread first([&] {
    EXPECT_EQ(alone->BeginTransaction(), 1) << Utf8(alone->getErrorMessage());
    aloneBegun = true;
  });
  ASSERT_TRUE(kobtest::eventually([&] { return Waiting() == 1; }));
  std::thread second([&] {
    EXPECT_EQ(later->BeginTransaction(), 1) << Utf8(later->getErrorMessage());
    laterBegun = true;
  });
  ASSERT_TRUE(kobtest::eventually([&] { return Waiting() == 2; }));
  EXPECT_FALSE(aloneBegun.load());
  EXPECT_FALSE(laterBegun.load());
  // A plain read is no writer.
  std::wstring identification;
  EXPECT_TRUE(db_->GetValue(L"identification", identification)) << Utf8(db_->getErrorMessage());

  EXPECT_EQ(holder->CommitTransaction(), 1);
  first.join();
  EXPECT_TRUE(kobtest::eventually([&] { return Waiting() == 1; }));
  EXPECT_FALSE(laterBegun.load());
  EXPECT_EQ(alone->CommitTransaction(), 1);
  second.join();
  EXPECT_TRUE(laterBegun.load());
  EXPECT_EQ(later->CommitTransaction(), 1);
}

INSTANTIATE_TEST_SUITE_P(Servers, TurnTest,
                         ::testing::Values(Backend::PostgreSQL, Backend::MySQL), BackendParamName);

// A transaction in which a statement lost to a conflict runs no further
// statement until it ends: MySQL has rolled it back at the deadlock, and a
// statement after it would run in a new transaction, outside the turn the
// lost one began with, beside a writer that goes alone. Two transactions
// lock one key each and then ask for the other's: the one the database
// gives up reads and writes nothing more, each time a conflict, until it
// is rolled back.
using LostTransactionTest = CounterTest;

TEST_P(LostTransactionTest, RunsNoFurtherStatementUntilItEnds) {
  std::unique_ptr<ApplicationDatabaseTemplate> one = Open(), two = Open();
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(db_->SetValue(L"a", L"0"));
  ASSERT_TRUE(db_->SetValue(L"b", L"0"));
  ASSERT_EQ(one->BeginTransaction(), 1);
  ASSERT_EQ(two->BeginTransaction(), 1);
  ASSERT_TRUE(one->SetValue(L"a", L"1")) << Utf8(one->getErrorMessage());
  ASSERT_TRUE(two->SetValue(L"b", L"2")) << Utf8(two->getErrorMessage());
  bool oneWrote = false;
  std::thread crossing([&] { oneWrote = one->SetValue(L"b", L"1"); });
  EXPECT_TRUE(
      kobtest::eventually([&] { return StatementsUnderWay(L"%" + schema() + L"%kvtable%") > 0; }));
  const bool twoWrote = two->SetValue(L"a", L"2");
  crossing.join();
  ASSERT_NE(oneWrote, twoWrote) << "one of the two loses the deadlock";
  ApplicationDatabaseTemplate& lost = oneWrote ? *two : *one;
  ApplicationDatabaseTemplate& won = oneWrote ? *one : *two;
  EXPECT_TRUE(lost.errorIsConflict()) << Utf8(lost.getErrorMessage());
  lost.getErrorMessage();

  std::wstring value;
  EXPECT_FALSE(lost.GetValue(L"a", value)) << "a read after the loss ran";
  EXPECT_TRUE(lost.errorIsConflict()) << Utf8(lost.getErrorMessage());
  lost.getErrorMessage();
  EXPECT_FALSE(lost.SetValue(L"c", L"lost")) << "a write after the loss ran";
  EXPECT_TRUE(lost.errorIsConflict()) << Utf8(lost.getErrorMessage());
  EXPECT_EQ(won.CommitTransaction(), 1) << Utf8(won.getErrorMessage());
  EXPECT_EQ(lost.RollbackTransaction(), 1);
  EXPECT_TRUE(lost.GetValue(L"a", value)) << "nothing runs after the transaction ended";
  EXPECT_FALSE(db_->GetValue(L"c", value));
}

INSTANTIATE_TEST_SUITE_P(Servers, LostTransactionTest,
                         ::testing::Values(Backend::PostgreSQL, Backend::MySQL), BackendParamName);

// Every wait of a transaction for a lock ends with the deadline of the work
// it serves: a wait for a row another transaction holds, and for the turn
// another holds alone, fail as conflicts while the holder still holds (the
// holder lets go only once the waiter has its answer). A later transaction
// of the same connection without a deadline is not bound by the earlier
// one's (MySQL keeps the bound in the session): it waits for the holder of
// a row past the end of that bound.
using LockWaitTest = CounterTest;

TEST_P(LockWaitTest, EndsWithTheDeadlineOfTheWork) {
  using Turn = ApplicationDatabaseTemplate::Turn;
  using std::chrono::milliseconds;
  struct Case {
    const char* what;
    bool turn;
  };
  for (const Case& c : {Case{"a row", false}, Case{"the turn", true}}) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<ApplicationDatabaseTemplate> holder = Open(), waiter = Open();
    ASSERT_FALSE(HasFailure());
    if (c.turn) {
      holder->SetTurn(Turn::kAlone);
      waiter->SetTurn(Turn::kShared);
    }
    ASSERT_EQ(holder->BeginTransaction(), 1) << Utf8(holder->getErrorMessage());
    if (!c.turn) {
      ASSERT_TRUE(holder->SetValue(L"held", L"1")) << Utf8(holder->getErrorMessage());
    }

    const long conflicts = waiter->ConflictCount();
    // On MySQL a bound of one second, its least.
    waiter->SetLockWaitDeadline(std::chrono::steady_clock::now() + milliseconds(500));
    std::atomic<bool> answered{false};
    bool proceeded = true;
    std::thread waiting([&] {
      proceeded = waiter->BeginTransaction() == 1 && waiter->SetValue(L"held", L"2");
      answered = true;
    });
    EXPECT_TRUE(kobtest::eventually([&] { return answered.load(); }));
    EXPECT_EQ(holder->RollbackTransaction(), 1);
    waiting.join();
    EXPECT_FALSE(proceeded);
    EXPECT_GT(waiter->ConflictCount(), conflicts);
    EXPECT_EQ(waiter->RollbackTransaction(), 1);
    if (c.turn) continue;

    waiter->SetLockWaitDeadline(std::nullopt);
    ASSERT_EQ(holder->BeginTransaction(), 1);
    ASSERT_TRUE(holder->SetValue(L"held", L"3"));
    std::atomic<bool> done{false};
    std::thread later([&] {
      proceeded = waiter->BeginTransaction() == 1 && waiter->SetValue(L"held", L"4");
      done = true;
    });
    EXPECT_TRUE(kobtest::eventually(
        [&] { return StatementsUnderWay(L"%" + schema() + L"%kvtable%") > 0; }));
    // Past the earlier bound: a wait still bound by it has failed by now.
    std::this_thread::sleep_for(milliseconds(1500));
    EXPECT_FALSE(done.load()) << "the bound of the earlier work still held";
    EXPECT_EQ(holder->RollbackTransaction(), 1);
    later.join();
    EXPECT_TRUE(proceeded) << Utf8(waiter->getErrorMessage());
    EXPECT_EQ(waiter->CommitTransaction(), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, LockWaitTest,
                         ::testing::Values(Backend::PostgreSQL, Backend::MySQL), BackendParamName);

// Where a DDL statement commits the transaction (MySQL), the turn the
// transaction began with is taken again at once: a writer that goes alone
// still waits for it after it made an element space's tables, and begins
// once it has ended. (On PostgreSQL the turn is held throughout anyway.)
using TurnAfterTablesTest = IdentifierTest;

TEST_P(TurnAfterTablesTest, IsHeldAgainOnceTheTablesAreMade) {
  using Turn = ApplicationDatabaseTemplate::Turn;
  const int r1 = Commit(2);
  auto alone = std::make_shared<ApplicationDatabase>(connectString(), schema(), user(), password(),
                                                     client(), L"text", 1, 1);
  ASSERT_EQ(alone->Connect(L"/opt/kob/"), 1) << Utf8(alone->getErrorMessage());
  alone->SetTurn(Turn::kAlone);
  app_->SetTurn(Turn::kShared);
  ASSERT_EQ(app_->BeginTransaction(), 1) << Error();
  SetIdentifier made(L"Made", L"", false);
  made.BindDatabase(db());
  made.CreateNSDBTables();
  EXPECT_EQ(made.CreateDBTables(r1), 1) << Error();
  made.UnbindDatabase();

  std::atomic<bool> begun{false};
  std::thread going([&] { begun = alone->BeginTransaction() == 1; });
  EXPECT_TRUE(kobtest::eventually(
      [&] { return StatementsUnderWay(L"%" + schema() + L"%kvtable%") > 0; }))
      << "the writer alone did not wait";
  EXPECT_EQ(app_->CommitTransaction(), 1) << Error();
  going.join();
  EXPECT_TRUE(begun.load()) << Utf8(alone->getErrorMessage());
  EXPECT_EQ(alone->RollbackTransaction(), 1);
  app_->SetTurn(Turn::kNone);
}

INSTANTIATE_TEST_SUITE_P(Servers, TurnAfterTablesTest,
                         ::testing::Values(Backend::PostgreSQL, Backend::MySQL), BackendParamName);

// A revision (a commit's, a new branch's, a status change's) is written
// while another session holds a category's data and namespace tables for
// itself, as DDL on a table does while it runs (a creation dropping a table
// that a dead one left, an index made, a dump): it waits for no category's
// table, so that one category's tables hold back no writer of another. On
// MySQL a table whose foreign key references rev is locked by every
// statement that writes rev, and the revision would wait for it until its
// lock wait ran out.
using RevisionWriterTest = IdentifierTest;

TEST_P(RevisionWriterTest, WaitsForNoCategorysTable) {
  const int r1 = Commit(2);
  auto space = MakeElementSpace(L"Held", r1);
  auto held = MakeIdentifier(L"HeldValues", {Index(*space)}, MultiDimensionalIdentifier::kDouble,
                             r1);
  ASSERT_FALSE(HasFailure());
  const std::wstring tables[] = {space->NamespaceTable(), space->dataTable, held->dataTable};
  if (client() == dbkit::PostgreSQLClient) {
    Exec(L"begin");
    for (const std::wstring& table : tables)
      Exec(L"lock table " + Q(table) + L" in access exclusive mode");
  } else {
    Exec(L"lock tables " + Q(tables[0]) + L" write, " + Q(tables[1]) + L" write, " + Q(tables[2]) +
         L" write");
  }
  // On MySQL a bound of one second, its least.
  app_->SetLockWaitDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(500));
  ASSERT_EQ(app_->BeginTransaction(ApplicationDatabaseTemplate::Isolation::kRowLocks), 1)
      << Error();
  const int r2 = Commit(2);
  EXPECT_EQ(app_->CommitTransaction(), 1) << Error();
  app_->SetLockWaitDeadline(std::nullopt);
  Exec(client() == dbkit::PostgreSQLClient ? L"commit" : L"unlock tables");
  EXPECT_GT(r2, r1);
}

INSTANTIATE_TEST_SUITE_P(Servers, RevisionWriterTest,
                         ::testing::Values(Backend::PostgreSQL, Backend::MySQL), BackendParamName);

// Two connections, each with its own object of one element space (two
// service processes), number the same new label in transactions that
// overlap: the second one's insert waits for the first, which commits. The
// second is not refused for the key the first took: it finds the first's
// number, or fails as a conflict (ConflictCount), and written again after
// its rollback it finds the number.
class LabelRaceTest : public IdentifierTest {
 protected:
  // Whether a statement on this test's tables is under way on another
  // connection: on PostgreSQL one that waits for a lock; on MariaDB, which
  // does not always list a waiting locking read as a lock wait, any (the
  // other connection of the test is idle in its transaction).
  bool SomeoneWaits() { return StatementsUnderWay(L"%" + schema() + L"%") > 0; }
};

TEST_P(LabelRaceTest, ALabelNumberedMeanwhileIsFoundNotRefused) {
  const int r1 = Commit(2);
  auto mine = MakeElementSpace(L"Fruit", r1);
  ASSERT_FALSE(HasFailure());
  auto other = std::make_shared<ApplicationDatabase>(connectString(), schema(), user(), password(),
                                                     client(), L"text", 1, 1);
  ASSERT_EQ(other->Connect(L"/opt/kob/"), 1) << Utf8(other->getErrorMessage());
  SetIdentifier theirs(L"Fruit", L"", false);
  theirs.BindDatabase(other);
  ASSERT_GT(theirs.FindDBTable(), 0);

  ASSERT_EQ(other->BeginTransaction(), 1);
  std::vector<std::wstring> labels{L"Quince"};
  std::vector<int> numbers{0}, map{0};
  int count = 0;
  ASSERT_EQ(theirs.AddLabelsToNS(r1, labels, numbers, map, false, count), 1)
      << Utf8(other->getErrorMessage());
  const int quince = map[0];

  // The same label on this connection, as the commit thread writes it.
  const long conflictsBefore = app_->ConflictCount();
  const auto attempt = [&] {
    std::vector<std::wstring> ours{L"quince", L"Medlar"};
    std::vector<int> temporary{0, -1}, found{0, 0};
    int rows = 0;
    mine->BindDatabase(db());
    EXPECT_EQ(app_->BeginTransaction(), 1);
    const int written = mine->AddLabelsToNS(r1, ours, temporary, found, false, rows);
    if (written == 1) {
      EXPECT_EQ(app_->CommitTransaction(), 1) << Error();
    } else {
      app_->getErrorMessage();
      EXPECT_EQ(app_->RollbackTransaction(), 1);
      mine->DiscardUncommittedLabels();
    }
    mine->UnbindDatabase();
    return written == 1 ? found : std::vector<int>();
  };
  std::vector<int> first;
  std::thread racing([&] { first = attempt(); });
  // Commits only once the other insert waits for it.
  EXPECT_TRUE(kobtest::eventually([&] { return SomeoneWaits(); }));
  EXPECT_EQ(other->CommitTransaction(), 1);
  racing.join();
  theirs.UnbindDatabase();

  std::vector<int> written = first;
  if (written.empty()) {
    EXPECT_GT(app_->ConflictCount(), conflictsBefore) << "the lost race is a conflict";
    written = attempt();
  }
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0], quince);
  EXPECT_EQ(Count(mine->nsTable), 2);
}

INSTANTIATE_TEST_SUITE_P(Servers, LabelRaceTest,
                         ::testing::Values(Backend::PostgreSQL, Backend::MySQL), BackendParamName);

using MDI = MultiDimensionalIdentifier;

// Binding needs no connected database.
std::shared_ptr<ApplicationDatabase> Unconnected() {
  return std::make_shared<ApplicationDatabase>(L"/nowhere.zeltodb", L"app", L"", L"",
                                               dbkit::SQLiteClient, L"text", 1, 1);
}

std::shared_ptr<MDI> Units() {
  return std::make_shared<MDI>(L"Units", L"", std::vector<IndexDomain>{}, MDI::kInteger,
                               IndexDomain(), L"", 1, false);
}

TEST(BindingTest, HoldsTheObjectUntilUnbound) {
  const auto db = Unconnected();
  const auto id = Units();
  id->BindDatabase(db);
  id->BindDatabase(db);  // the holder binds again without waiting
  std::atomic<bool> unbound{false}, sawUnbound{false}, bound{false};
  std::thread other([&] {
    id->BindDatabase(db);
    sawUnbound = unbound.load();
    bound = true;
    id->UnbindDatabase();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(bound.load());
  unbound = true;
  id->UnbindDatabase();
  other.join();
  EXPECT_TRUE(sawUnbound.load());
  EXPECT_EQ(id->command, nullptr);
}

TEST(BindingTest, OnlyTheHolderLetsGo) {
  const auto db = Unconnected();
  const auto id = Units();
  id->BindDatabase(db);
  std::atomic<bool> bound{false};
  // Another thread's unbind neither takes the holder's database away nor
  // lets a third thread in.
  std::thread stranger([&] { id->UnbindDatabase(); });
  stranger.join();
  EXPECT_NE(id->command, nullptr);
  EXPECT_EQ(id->database, db);
  std::thread third([&] {
    id->BindDatabase(db);
    bound = true;
    id->UnbindDatabase();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(bound.load());
  id->UnbindDatabase();
  third.join();
  EXPECT_TRUE(bound.load());
  EXPECT_EQ(id->database, nullptr);
}

}  // namespace
}  // namespace kobdbtest
