// The stamp of an application database's creation, and the look whether the
// database is still that creation, from another connection, on every
// database present: it stands until the database is deleted, or deleted and
// made again; outside a transaction a deletion is told from the catalogue,
// inside one the failed read is left to the caller. And connections that
// make the database's schema at once.
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testdatabase.h"

namespace kobdbtest {
namespace {

using CreationStampTest = BackendTest;

TEST_P(CreationStampTest, ACreationStandsUntilItIsDeletedOrMadeAgain) {
  CreateSchema(*db_);
  std::wstring stamp;
  ASSERT_EQ(db_->ReadCreationStamp(stamp), 1) << Utf8(db_->getErrorMessage());
  std::wstring identification;
  ASSERT_TRUE(db_->GetValue(L"identification", identification));
  EXPECT_EQ(stamp, identification);
  EXPECT_EQ(db_->CreationStands(stamp), 1);
  EXPECT_EQ(db_->CreationStands(L"another"), 0);
  EXPECT_EQ(Utf8(db_->getErrorMessage()), "The application database was deleted and made again");
  ASSERT_EQ(db_->BeginTransaction(ApplicationDatabaseTemplate::Isolation::kRowLocks), 1);
  EXPECT_EQ(db_->CreationStands(stamp), 1) << "first in a transaction";
  ASSERT_EQ(db_->RollbackTransaction(), 1);

  const std::unique_ptr<ApplicationDatabaseTemplate> other = Open();
  ASSERT_EQ(other->DeleteApplicationDatabase(), 1) << Utf8(other->getErrorMessage());
  EXPECT_EQ(db_->CreationStands(stamp), 0) << "kvtable gone";
  EXPECT_EQ(Utf8(db_->getErrorMessage()), "The application database was deleted");
  ASSERT_EQ(db_->BeginTransaction(ApplicationDatabaseTemplate::Isolation::kRowLocks), 1);
  EXPECT_EQ(db_->CreationStands(stamp), -1) << "a read that failed, inside a transaction";
  EXPECT_FALSE(db_->getErrorMessage().empty());
  db_->RollbackTransaction();

  // Deleted again, in a transaction as the service deletes: nothing to wait
  // for, nothing left.
  {
    const std::unique_ptr<ApplicationDatabaseTemplate> again = Open();
    ASSERT_EQ(again->BeginTransaction(), 1);
    EXPECT_EQ(again->DeleteApplicationDatabase(), 1) << Utf8(again->getErrorMessage());
    EXPECT_EQ(again->CommitTransaction(), 1) << Utf8(again->getErrorMessage());
  }

  // Made again on a connection of its own, as the server's schema is made
  // again when a connection opens.
  CreateSchema(*Open());
  EXPECT_EQ(db_->CreationStands(stamp), 0);
  EXPECT_EQ(Utf8(db_->getErrorMessage()), "The application database was deleted and made again");
  std::wstring again;
  ASSERT_EQ(db_->ReadCreationStamp(again), 1);
  EXPECT_NE(again, stamp);
  EXPECT_EQ(db_->CreationStands(again), 1);
}

// Connections that make the schema at once, as two service processes do
// that open a new database, or one made again after a deletion, at the same
// moment: every one connects.
TEST_P(CreationStampTest, ConnectionsMakingTheSchemaAtOnceAllConnect) {
  constexpr int kConnections = 6;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(db_->DeleteApplicationDatabase(), 1) << Utf8(db_->getErrorMessage());
    std::vector<std::unique_ptr<ApplicationDatabaseTemplate>> made;
    for (int k = 0; k < kConnections; ++k)
      made.push_back(std::make_unique<ApplicationDatabaseTemplate>(
          connectString(), schema(), user(), password(), client(), L"text", 1));
    std::vector<std::wstring> refused(kConnections);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int k = 0; k < kConnections; ++k)
      threads.emplace_back([&, k] {
        for (++ready; ready < kConnections;) {
        }
        if (!made[k]->Connect(L"/")) refused[k] = made[k]->getErrorMessage();
      });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(refused, std::vector<std::wstring>(kConnections));
  }
}

INSTANTIATE_TEST_SUITE_P(Databases, CreationStampTest, ::testing::ValuesIn(AllBackends()),
                         BackendParamName);

}  // namespace
}  // namespace kobdbtest
