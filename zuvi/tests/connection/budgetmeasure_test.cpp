// The peer memory budget's measure of the process: what the process really
// holds bounds what is lent to the peers that connected to it, whatever
// the counts say (a window waits, a large call is refused while nothing
// gives room back, stalled holders are evicted); the process's own
// connections read on by the counts; the blocks kept for reuse count as
// held but for a binary message's window, which reads into them; the base
// is what the process held while the budget held nothing. Over a process
// whose memory the test sets.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "connection/flowcontrol.h"
#include "connection/memorybudget.h"
#include "fakechannel.h"
#include "testing/eventually.h"

namespace zuviconntest {
namespace {

using ZUVI::FlowControl;
using ZUVI::MemoryBudget;
using Reading = FlowControl::Reading;

constexpr std::size_t kMiB = 1u << 20;
constexpr std::size_t kLimit = 8 * kMiB;
constexpr std::size_t kFirst = FlowControl::kFirstStep;
constexpr std::size_t kBase = 100 * kMiB;

// The process's memory as the test sets it.
struct Process {
  std::atomic<std::size_t> resident{kBase};
  std::atomic<std::size_t> kept{0};  // blocks kept for reuse
  MemoryBudget::Measure measure() {
    return {[this] { return resident.load(); }, [this] { return kept.load(); }};
  }
};

// A connection's flow control in `budget`: one a peer opened (measured) or
// one this side opened.
struct Connection {
  Connection(MemoryBudget& budget, bool measured, int patienceMs = 60000)
      : channel(new FakeChannel("tcp://127.0.0.1:1", "tcp://127.0.0.1:2")) {
    FlowControl::Settings settings;
    settings.patienceMs = patienceMs;
    settings.budget = kLimit;
    settings.measured = measured;
    flow = new FlowControl(channel.get(), settings, budget);
  }
  ~Connection() { flow->close(); }
  // A message of `length` bytes (0: not announced) read past its first part.
  void begin(std::size_t length) {
    ZUVI::IPacketReceiver::Underway message;
    message.received = kFirst + 1;
    message.length = length;
    message.most = 16 * kMiB;
    flow->progress(message);
  }
  Common::SmartPtr<FakeChannel> channel;
  Common::SmartPtr<FlowControl> flow;
};

TEST(BudgetMeasure, WhatTheProcessHoldsBoundsWhatPeersThatConnectedMayTake) {
  Process process;
  MemoryBudget budget(process.measure());
  Connection peer(budget, true), own(budget, false), caller(budget, true, 300);
  EXPECT_EQ(budget.measured(), 0u);  // the base
  // The process grows beyond its budget, by nothing the budget counts.
  process.resident = kBase + kLimit + kMiB;
  ASSERT_TRUE(kobtest::eventually([&] { return budget.measured() == kLimit + kMiB; }));
  // The peer's window waits; the process's own connection reads on.
  peer.begin(0);
  EXPECT_EQ(peer.flow->allowance(), 0u);
  EXPECT_EQ(peer.flow->check(), Reading::kHeld);
  own.begin(0);
  EXPECT_GT(own.flow->allowance(), 0u);
  // A large call of a peer is refused: nothing in service gives room back.
  std::string refusal;
  Common::SmartPtr<ZUVI::DispatchCredit> call = caller.flow->admit(kMiB);
  EXPECT_FALSE(call->reserve(refusal));
  EXPECT_NE(refusal.find("no room for a call"), std::string::npos) << refusal;
  call = nullptr;
  // The process lets go: the window is lent.
  process.resident = kBase;
  EXPECT_TRUE(kobtest::eventually([&] {
    peer.flow->check();
    return peer.flow->allowance() != 0;
  }));
}

TEST(BudgetMeasure, BeyondTheBudgetByTheMeasureStalledHoldersAreEvicted) {
  Process process;
  MemoryBudget budget(process.measure());
  Connection reader(budget, true), serving(budget, true);
  EXPECT_EQ(budget.measured(), 0u);
  // An answer its peer never reads: stalled once its span has run out.
  reader.flow->queued(kMiB);
  process.resident = kBase + kLimit + 2 * kMiB;
  EXPECT_TRUE(kobtest::eventually([&] {
    serving.flow->check();
    return reader.flow->check() == Reading::kEvicted;
  }));
  reader.flow->dequeued(kMiB);
}

TEST(BudgetMeasure, TheBlocksKeptForReuseAreRoomForABinaryWindowOnly) {
  Process process;
  MemoryBudget budget(process.measure());
  Connection binary(budget, true), json(budget, true);
  EXPECT_EQ(budget.measured(), 0u);
  // Nearly the whole budget in blocks kept for the next large bodies (seen
  // by a sample after one that saw the process grow first).
  process.resident = kBase + kMiB;
  ASSERT_TRUE(kobtest::eventually([&] { return budget.measured() == kMiB; }));
  process.kept = kLimit - kMiB / 4;
  process.resident = kBase + process.kept;
  ASSERT_TRUE(kobtest::eventually([&] { return budget.measured() == 0u; }));
  binary.begin(4 * kMiB);
  EXPECT_GT(binary.flow->allowance(), 0u);
  json.begin(0);
  EXPECT_EQ(json.flow->allowance(), 0u);
  EXPECT_EQ(json.flow->check(), Reading::kHeld);
}

TEST(BudgetMeasure, TheBaseIsWhatTheProcessHeldWhileTheBudgetHeldNothing) {
  Process process;
  MemoryBudget budget(process.measure());
  Connection peer(budget, true);
  EXPECT_EQ(budget.measured(), 0u);
  // While nothing is held, the process's own growth becomes its base once
  // it has settled.
  process.resident = kBase + 10 * kMiB;
  EXPECT_TRUE(kobtest::eventually([&] { return budget.measured() == 10 * kMiB; }));
  EXPECT_TRUE(kobtest::eventually([&] { return budget.measured() == 0u; }));
  // While a message is held, growth counts; the base falls with the
  // process at once.
  peer.begin(0);
  process.resident = kBase + 14 * kMiB;
  EXPECT_TRUE(kobtest::eventually([&] { return budget.measured() == 4 * kMiB; }));
  process.resident = kBase + 5 * kMiB;
  EXPECT_TRUE(kobtest::eventually([&] { return budget.measured() == 0u; }));
  process.resident = kBase + 7 * kMiB;
  EXPECT_TRUE(kobtest::eventually([&] { return budget.measured() == 2 * kMiB; }));
}

}  // namespace
}  // namespace zuviconntest
