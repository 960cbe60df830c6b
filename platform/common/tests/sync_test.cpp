// Locks and condition variables: time-outs against the monotonic clock,
// wake-ups by Signal and Broadcast, and mutual exclusion.
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/conditionvariable.h"
#include "common/lock.h"
#include "common/platformthread.h"
#include "common/time.h"

namespace {

TEST(ConditionVariable, DeadlineWithoutWakeReturnsTrueAfterTheDeadline) {
  Common::Lock lock;
  Common::ConditionVariable condition(lock);
  Common::ScopedLock guard(lock);
  Common::Time deadline = Common::Time::Now() + 30 * 1000;
  bool timedOut = false;
  // Spurious wake-ups return false; loop as every caller does.
  while (!timedOut && Common::Time::Now() < deadline) timedOut = condition.WaitForTimeout(deadline);
  EXPECT_TRUE(timedOut);
  EXPECT_GE(Common::Time::Now(), deadline);
  // A deadline in the past (or negative) returns at once, still holding the lock.
  EXPECT_TRUE(condition.WaitForTimeout(Common::Time::Now() - 1000));
  EXPECT_TRUE(condition.WaitForTimeout(-5));
  EXPECT_FALSE(lock.TryAcquire());
}

TEST(ConditionVariable, SignalWakesAWaiterBeforeItsDeadline) {
  Common::Lock lock;
  Common::ConditionVariable condition(lock);
  bool ready = false;
  std::thread signaller([&] {
    Common::PlatformThread::Sleep(10);
    Common::ScopedLock guard(lock);
    ready = true;
    condition.Signal();
  });
  {
    Common::ScopedLock guard(lock);
    // A deadline far away: only the signal can end this wait.
    Common::Time deadline = Common::Time::AfterMilliseconds(60 * 1000);
    bool timedOut = false;
    while (!ready && !timedOut) timedOut = condition.WaitForTimeout(deadline);
    EXPECT_TRUE(ready);
    EXPECT_FALSE(timedOut);
  }
  signaller.join();
}

TEST(ConditionVariable, BroadcastWakesEveryWaiter) {
  Common::Lock lock;
  Common::ConditionVariable condition(lock);
  bool go = false;
  int waiting = 0;
  int woken = 0;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      Common::ScopedLock guard(lock);
      ++waiting;
      while (!go) condition.Wait();
      ++woken;
    });
  }
  for (;;) {
    Common::ScopedLock guard(lock);
    if (waiting == 4) {
      go = true;
      condition.Broadcast();
      break;
    }
    Common::ScopedUnlock unlocked(lock);
    Common::PlatformThread::Sleep(1);
  }
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(woken, 4);
}

TEST(Lock, ExcludesOtherThreads) {
  Common::Lock lock;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50000; ++i) {
        Common::ScopedLock guard(lock);
        ++counter;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, 4 * 50000);
  ASSERT_TRUE(lock.TryAcquire());
  std::thread other([&] { EXPECT_FALSE(lock.TryAcquire()); });
  other.join();
  lock.Release();
}

TEST(Time, ClocksUseMicroseconds) {
  Common::Time before = Common::Time::Now();
  Common::PlatformThread::Sleep(5);
  EXPECT_GE(Common::Time::Now() - before, 5 * 1000);
  // The wall clock counts from 1970: well past 2020-01-01 (1577836800 s).
  EXPECT_GT(Common::Time::WallClockNow().Microseconds(), int64_t{1577836800} * 1000000);
}

}  // namespace
