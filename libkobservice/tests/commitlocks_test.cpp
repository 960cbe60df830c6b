// The commit locks of an application database: a commit waits for the
// commits before it no longer than its deadline, and then holds none of the
// locks it asked for, so that the commits after it do not wait for it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "appdb/commitlocks.h"
#include "testing/eventually.h"

namespace {

using Clock = std::chrono::steady_clock;

TEST(CommitLocks, AWaitEndsAtItsDeadlineHoldingNothing) {
  CommitLocks locks;
  const std::set<std::wstring> spaces{L"Regions"};
  {
    const CommitLocks::Held writing = locks.Hold(7, spaces);
    ASSERT_TRUE(writing.Taken());
    // Another branch, its label in the same element space: waits, then gives up.
    const CommitLocks::Held late = locks.Hold(8, spaces, Clock::now());
    EXPECT_FALSE(late.Taken());
    // The lock of branch 8 it took on the way is not kept.
    const CommitLocks::Held other = locks.Hold(8, {}, Clock::now());
    EXPECT_TRUE(other.Taken());
  }
  EXPECT_EQ(locks.Size(), 0u);
  const CommitLocks::Held next = locks.Hold(8, spaces, Clock::now());
  EXPECT_TRUE(next.Taken());
}

// A commit whose deadline is far waits for the one before it and takes the
// locks once that one lets go.
TEST(CommitLocks, AWaitWithinItsDeadlineTakesTheLocksOnceLetGo) {
  CommitLocks locks;
  const std::set<std::wstring> spaces{L"Regions"};
  std::optional<CommitLocks::Held> writing(locks.Hold(7, spaces));
  std::atomic<bool> taken{false};
  std::thread next([&] {
    const CommitLocks::Held held = locks.Hold(8, spaces, Clock::now() + std::chrono::hours(1));
    taken = held.Taken();
  });
  // Its entry of branch 8 is made once it asks: then it waits while the
  // first holds Regions.
  EXPECT_TRUE(kobtest::eventually([&] { return locks.Size() == 3; }));
  EXPECT_FALSE(taken.load());
  writing.reset();
  next.join();
  EXPECT_TRUE(taken.load());
  EXPECT_EQ(locks.Size(), 0u);
}

}  // namespace
