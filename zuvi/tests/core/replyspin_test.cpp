// ZUVI::ReplySpin: a caller keeps spinning while its replies come within the
// spin, stops when they do not and tries again later, and no more than the
// allowed number of threads spin at once.
#include "core/replyspin.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using ZUVI::ReplySpin;

// Runs `body` on a thread of its own, so that it starts with a fresh score.
template <class Body>
void onFreshThread(Body body) {
  std::thread thread(body);
  thread.join();
}

// A reply on the third poll comes well within the spin, unless the machine
// takes the thread away between two polls for longer than the spin. So a run
// in which some reply came late is run again on a fresh thread: the logic is
// the same in every run, and only a run the machine left alone must pass.
TEST(ReplySpin, RepliesWithinTheSpinKeepTheCallerSpinning) {
  constexpr int kRuns = 20;
  int run = 0;
  for (bool late = true; late; ++run) {
    ASSERT_LT(run, kRuns) << "a reply came late in every run";
    late = false;
    onFreshThread([&late] {
      EXPECT_TRUE(ReplySpin::spins());
      for (int call = 0; call < 100 && !late; ++call) {
        int polls = 0;
        if (!ReplySpin::wait([&polls] { return ++polls == 3; })) {
          late = true;
          break;
        }
        EXPECT_EQ(polls, 3) << call;
      }
      if (!late) {
        EXPECT_TRUE(ReplySpin::spins());
      }
    });
  }
}

TEST(ReplySpin, RepliesBeyondTheSpinStopItUntilAProbePays) {
  onFreshThread([] {
    int polls = 0;
    auto never = [&polls] {
      ++polls;
      return false;
    };
    EXPECT_FALSE(ReplySpin::wait(never));
    EXPECT_GT(polls, 0);
    EXPECT_FALSE(ReplySpin::spins());  // one spin in vain is enough
    // Now the caller blocks at once, without looking, until the probe.
    polls = 0;
    for (unsigned call = 1; call < ReplySpin::kProbeEvery; ++call) {
      EXPECT_FALSE(ReplySpin::wait(never));
    }
    EXPECT_EQ(polls, 0);
    // The probe spins once; when it pays, spinning is back.
    EXPECT_TRUE(ReplySpin::wait([] { return true; }));
    EXPECT_TRUE(ReplySpin::spins());
    // A caller that spins and gets its answer at once stays a spinner
    // through an occasional late reply.
    for (int call = 0; call < 10; ++call) ReplySpin::wait([] { return true; });
    EXPECT_FALSE(ReplySpin::wait(never));
    EXPECT_TRUE(ReplySpin::spins());
  });
}

// Rounds of fresh threads (each free to spin) that all start waiting at
// once for replies that never come.
TEST(ReplySpin, NoMoreThanTheAllowedThreadsSpinAtOnce) {
  const int most = ReplySpin::mostSpinning();
  EXPECT_GE(most, 1);
  EXPECT_LE(most, std::max(1, static_cast<int>(std::thread::hardware_concurrency())));
  const int threads = most + 4;
  std::atomic<int> inside{0};
  std::atomic<int> mostInside{0};
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> ready{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < threads; ++t) {
      callers.emplace_back([&] {
        ++ready;
        while (ready.load() < threads) std::this_thread::yield();
        ReplySpin::wait([&] {
          const int now = ++inside;
          int seen = mostInside.load();
          while (now > seen && !mostInside.compare_exchange_weak(seen, now)) {
          }
          --inside;
          return false;
        });
      });
    }
    for (std::thread& caller : callers) caller.join();
  }
  EXPECT_GE(mostInside.load(), 1);
  EXPECT_LE(mostInside.load(), most);
}

}  // namespace
