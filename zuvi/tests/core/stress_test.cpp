// Many callers at once over one connection: every call gets its own
// result, and no waiting call is left behind.
#include <atomic>
#include <thread>
#include <vector>

#include "twocores.h"
#include "zuvi/exception.h"

#ifndef ZUVI_STRESS_CALLS
// Calls per caller; a definition given when building takes precedence over this default.
#define ZUVI_STRESS_CALLS 10000
#endif

namespace zuvicoretest {
namespace {

class CoreStress : public TwoCores {
 protected:
  void SetUp() override { start(16, 60000); }
};

TEST_F(CoreStress, SixteenCallersGetTheirOwnResults) {
  constexpr int kCallers = 16;
  constexpr int kCalls = ZUVI_STRESS_CALLS;
  served->randomSleep = true;
  std::atomic<int> wrong{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> callers;
  for (int caller = 0; caller < kCallers; ++caller) {
    callers.emplace_back([&, caller] {
      for (int i = 0; i < kCalls; ++i) {
        // While kCalls stays below 1000000, every value is distinct across callers, so a reply
        // delivered to the wrong caller shows up as a mismatch.
        const int value = caller * 1000000 + i;
        try {
          if (calculator->echo(value) != value) ++wrong;
        } catch (...) {
          ++failed;
        }
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(failed.load(), 0);
  // With every call answered, neither end's factory may still hold a completion handler.
  EXPECT_EQ(clientEnd->getPacketFactory()->pendingCount(), 0u);
  EXPECT_EQ(serverEnd->getPacketFactory()->pendingCount(), 0u);
}

class CoreShutDownUnderLoad : public TwoCores {
 protected:
  void SetUp() override { start(4, 300); }
};

TEST_F(CoreShutDownUnderLoad, CallsInFlightEndWithoutHarm) {
  std::atomic<int> answered{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> callers;
  for (int caller = 0; caller < 4; ++caller) {
    callers.emplace_back([&] {
      while (!stop) {
        try {
          calculator->echo(1);
          ++answered;
        } catch (const std::exception&) {
          // time-outs once the server has stopped serving
        }
      }
    });
  }
  while (answered < 100) std::this_thread::yield();
  // The server shuts down while the callers are still calling; their failures are caught, and stop
  // is set only afterwards.
  server->shutdown(false);
  stop = true;
  for (std::thread& caller : callers) caller.join();
  server = nullptr;  // TearDown must not shut it down again
  // With the server shut down, a new call gets no reply and ends in a time-out.
  EXPECT_THROW(calculator->add(1, 1), ZUVI::TimeOutException);
}

}  // namespace
}  // namespace zuvicoretest
