// What threads share in the database layer: a counter that many connections
// draw from at once, on every database present, and the hold that binding
// takes on an identifier object, which one service object serves to every
// connection.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "kobdb/multidimensionalidentifier.h"
#include "testdatabase.h"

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
