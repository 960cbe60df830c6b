// A connection's flow control: each of its four bounds holds the reading,
// reading resumes at half, a returned credit that ends a hold wakes the
// channel, a hold past its patience expires, and a closed connection's
// credits are abandoned.
#include "connection/flowcontrol.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fakechannel.h"

namespace zuviconntest {
namespace {

using ZUVI::FlowControl;
using Reading = FlowControl::Reading;

constexpr FlowControl::Bound kSmall{4, 100};

Common::SmartPtr<FakeChannel> fakeChannel() {
  return Common::SmartPtr<FakeChannel>(new FakeChannel("tcp://127.0.0.1:1", "tcp://127.0.0.1:2"));
}

TEST(FlowControl, EachBoundHoldsTheReadingUntilAllAreAtHalf) {
  struct Case {
    std::string name;
    int count;          // packets
    std::size_t bytes;  // each
    bool inbound;
  };
  const Case cases[] = {
      {"calls in service", 4, 1, true},
      {"bytes in service", 1, 100, true},
      {"packets to write", 4, 1, false},
      {"bytes to write", 1, 100, false},
  };
  for (const Case& c : cases) {
    Common::SmartPtr<FakeChannel> channel = fakeChannel();
    Common::SmartPtr<FlowControl> flow(new FlowControl(channel.get(), 0, kSmall, kSmall));
    std::vector<Common::SmartPtr<ZUVI::DispatchCredit>> credits;
    for (int i = 0; i < c.count; ++i) {
      EXPECT_EQ(flow->check(), Reading::kOn) << c.name;
      if (c.inbound) {
        credits.push_back(flow->admit(c.bytes));
      } else {
        flow->queued(c.bytes);
      }
    }
    EXPECT_TRUE(flow->atBound()) << c.name;
    EXPECT_EQ(flow->check(), Reading::kHeld) << c.name;
    // Down by one (half the bound for counts, nothing for the big packet).
    if (c.inbound) {
      credits.pop_back();
    } else {
      flow->dequeued(c.bytes);
    }
    if (c.count == 4) {
      EXPECT_EQ(flow->check(), Reading::kHeld) << c.name << ": three of four is above half";
      if (c.inbound) {
        credits.pop_back();
      } else {
        flow->dequeued(c.bytes);
      }
    }
    EXPECT_EQ(flow->check(), Reading::kOn) << c.name;
    EXPECT_EQ(flow->check(), Reading::kOn) << c.name;
  }
}

TEST(FlowControl, AReturnedCreditThatEndsAHoldWakesTheChannel) {
  Common::SmartPtr<FakeChannel> channel = fakeChannel();
  Common::SmartPtr<FlowControl> flow(new FlowControl(channel.get(), 0, kSmall, kSmall));
  std::vector<Common::SmartPtr<ZUVI::DispatchCredit>> credits;
  for (int i = 0; i < 4; ++i) credits.push_back(flow->admit(1));
  EXPECT_EQ(flow->check(), Reading::kHeld);
  // Returned on another thread, as a dispatcher thread returns them.
  std::thread([&] {
    credits.pop_back();
    credits.pop_back();
  }).join();
  EXPECT_EQ(channel->refreshes, 1);
  EXPECT_EQ(flow->describe(), "2 calls (2 bytes) in service, 0 packets (0 bytes) to write");
  EXPECT_EQ(flow->check(), Reading::kOn);
  credits.clear();
  EXPECT_EQ(channel->refreshes, 1) << "no hold, no wake";
}

TEST(FlowControl, AHoldPastItsPatienceExpires) {
  Common::SmartPtr<FakeChannel> channel = fakeChannel();
  Common::SmartPtr<FlowControl> flow(new FlowControl(channel.get(), 50, kSmall, kSmall));
  flow->queued(100);
  EXPECT_EQ(flow->check(), Reading::kHeld);
  EXPECT_EQ(flow->check(), Reading::kHeld);
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  EXPECT_EQ(flow->check(), Reading::kExpired);
  // Without patience a hold lasts as long as its cause.
  Common::SmartPtr<FlowControl> patient(new FlowControl(channel.get(), 0, kSmall, kSmall));
  patient->queued(100);
  EXPECT_EQ(patient->check(), Reading::kHeld);
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  EXPECT_EQ(patient->check(), Reading::kHeld);
}

TEST(FlowControl, TheCreditsOfAClosedConnectionAreAbandoned) {
  Common::SmartPtr<FakeChannel> channel = fakeChannel();
  Common::SmartPtr<FlowControl> flow(new FlowControl(channel.get(), 0));
  Common::SmartPtr<ZUVI::DispatchCredit> credit = flow->admit(10);
  EXPECT_FALSE(credit->abandoned());
  flow->close();
  EXPECT_TRUE(flow->isClosed());
  EXPECT_TRUE(credit->abandoned());
  flow = nullptr;  // the credit keeps what it counts against
  credit = nullptr;
}

}  // namespace
}  // namespace zuviconntest
