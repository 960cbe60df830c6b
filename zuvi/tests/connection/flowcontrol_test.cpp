// A connection's flow control: each of its four bounds holds the reading,
// reading resumes at half, a returned credit that ends a hold wakes the
// channel, a hold whose peer stalls past its patience expires (and one
// whose calls are only being served does not), a message must arrive
// within its deadline, a message is read in steps of room the budget grants
// (waiting, it holds its first part, ends at its deadline, and is one of a
// bounded number; within its fair share it goes first; let in, it has not
// stalled), the budget evicts the holder stalled longest, and a closed
// connection's credits are abandoned.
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

// Small bounds, the given patience and deadline, and a budget of its own.
Common::SmartPtr<FlowControl> smallFlow(net::IChannel* channel, ZUVI::MemoryBudget& budget,
                                        int patienceMs = 0, int deadlineMs = 0,
                                        std::size_t budgetBytes = 0) {
  FlowControl::Settings settings;
  settings.patienceMs = patienceMs;
  settings.deadlineMs = deadlineMs;
  settings.budget = budgetBytes;
  settings.inbound = kSmall;
  settings.queued = kSmall;
  return Common::SmartPtr<FlowControl>(new FlowControl(channel, settings, budget));
}

// What a receiver reports of a message under way.
ZUVI::IPacketReceiver::Underway underway(std::size_t received, std::size_t length,
                                         std::size_t most = 64u << 20) {
  ZUVI::IPacketReceiver::Underway message;
  message.received = received;
  message.length = length;
  message.most = most;
  return message;
}

constexpr std::size_t kMiB = 1u << 20;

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
    ZUVI::MemoryBudget budget;
    Common::SmartPtr<FlowControl> flow = smallFlow(channel.get(), budget);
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
    credits.clear();
    flow->close();
  }
}

TEST(FlowControl, AReturnedCreditThatEndsAHoldWakesTheChannel) {
  Common::SmartPtr<FakeChannel> channel = fakeChannel();
  ZUVI::MemoryBudget budget;
  Common::SmartPtr<FlowControl> flow = smallFlow(channel.get(), budget);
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

// The patience counts only time in which the peer stalls the connection:
// replies it does not read, or calls queued behind the connection's own
// running calls. A held connection whose calls are all running, or whose
// replies the peer keeps reading, does not expire.
TEST(FlowControl, AHeldConnectionExpiresOnlyWhileItsPeerStallsIt) {
  struct Case {
    std::string name;
    int running;    // calls admitted and started
    int waiting;    // calls admitted, not started
    bool replies;   // a reply of 100 bytes queued
    bool reading;   // the peer takes bytes of it now and then
    bool expires;
  };
  const Case cases[] = {
      {"one large call running", 1, 0, false, false, false},
      {"calls waiting behind the connection's own", 2, 2, false, false, true},
      {"calls waiting for other connections' threads", 0, 4, false, false, false},
      {"a reply the peer never reads", 0, 0, true, false, true},
      {"a reply the peer keeps reading", 0, 0, true, true, false},
  };
  for (const Case& c : cases) {
    Common::SmartPtr<FakeChannel> channel = fakeChannel();
    ZUVI::MemoryBudget budget;
    Common::SmartPtr<FlowControl> flow = smallFlow(channel.get(), budget, 50);
    std::vector<Common::SmartPtr<ZUVI::DispatchCredit>> credits;
    for (int i = 0; i < c.running + c.waiting; ++i) {
      credits.push_back(flow->admit(c.running == 1 ? 100 : 1));
      if (i < c.running) credits.back()->started();
    }
    if (c.replies) flow->queued(100);
    EXPECT_EQ(flow->check(), Reading::kHeld) << c.name;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(150);
    Reading last = Reading::kHeld;
    while (std::chrono::steady_clock::now() < until && last == Reading::kHeld) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (c.reading) flow->wrote();
      last = flow->check();
    }
    EXPECT_EQ(last, c.expires ? Reading::kExpired : Reading::kHeld) << c.name;
    credits.clear();
    if (c.replies) flow->dequeued(100);
    flow->close();
    EXPECT_EQ(budget.held(), 0u) << c.name;
  }
  // Without patience a hold lasts as long as its cause.
  Common::SmartPtr<FakeChannel> channel = fakeChannel();
  ZUVI::MemoryBudget budget;
  Common::SmartPtr<FlowControl> patient = smallFlow(channel.get(), budget);
  patient->queued(100);
  EXPECT_EQ(patient->check(), Reading::kHeld);
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  EXPECT_EQ(patient->check(), Reading::kHeld);
  patient->dequeued(100);
  patient->close();
}

// A message under way must arrive within the deadline, counted while the
// connection reads it: not while its reading is held.
TEST(FlowControl, AMessageMustArriveWithinItsDeadlineWhileRead) {
  Common::SmartPtr<FakeChannel> channel = fakeChannel();
  ZUVI::MemoryBudget budget;
  Common::SmartPtr<FlowControl> flow = smallFlow(channel.get(), budget, 0, 50);
  EXPECT_EQ(flow->check(), Reading::kOn);
  // Held by the calls it has in service: its message waits, uncounted.
  std::vector<Common::SmartPtr<ZUVI::DispatchCredit>> credits;
  for (int i = 0; i < 4; ++i) credits.push_back(flow->admit(1));
  flow->progress(underway(10, 1000));
  EXPECT_EQ(flow->check(), Reading::kHeld);
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  EXPECT_EQ(flow->check(), Reading::kHeld);
  credits.clear();
  EXPECT_EQ(flow->check(), Reading::kOn);
  Reading last = Reading::kOn;
  for (int i = 0; i < 100 && last == Reading::kOn; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    last = flow->check();
  }
  EXPECT_EQ(last, Reading::kLate);
  // Each message has a clock of its own: together they take longer than
  // the deadline, each far less.
  Common::SmartPtr<FlowControl> timely = smallFlow(channel.get(), budget, 0, 500);
  for (int i = 0; i < 60; ++i) {
    EXPECT_EQ(timely->check(), Reading::kOn);
    timely->progress(underway(10, 20));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(timely->check(), Reading::kOn);
    Common::SmartPtr<ZUVI::DispatchCredit> done = timely->admit(20);
  }
  flow->close();
  timely->close();
  EXPECT_EQ(budget.held(), 0u);
}

// Messages are read in steps: the first part freely, then a step of room
// at a time as the budget grants it (up to the announced length, or the
// bound when none is announced), so that what a message holds is what has
// arrived. A step that does not fit waits, held, until another holder lets
// go (its channel is then woken); a message announced larger than the whole
// budget is refused.
TEST(FlowControl, AMessageIsReadInStepsOfRoomTheBudgetGrants) {
  constexpr std::size_t kFirst = FlowControl::kFirstStep;
  constexpr std::size_t kStep = ZUVI::MemoryBudget::kStep;
  ZUVI::MemoryBudget budget;
  Common::SmartPtr<FakeChannel> firstChannel = fakeChannel();
  Common::SmartPtr<FakeChannel> secondChannel = fakeChannel();
  Common::SmartPtr<FlowControl> first = smallFlow(firstChannel.get(), budget, 0, 0, 4 * kMiB);
  Common::SmartPtr<FlowControl> second = smallFlow(secondChannel.get(), budget, 0, 0, 4 * kMiB);
  // An announced 2 MiB and its first part: read in two steps.
  const std::size_t length = 2 * kStep + kFirst;
  EXPECT_EQ(first->allowance(), kFirst + 1);
  first->progress(underway(kFirst, length));
  EXPECT_EQ(first->allowance(), 1u) << "a step is asked once more than the room came";
  first->progress(underway(kFirst + 1, length));
  EXPECT_EQ(first->allowance(), kStep);
  EXPECT_EQ(budget.held(), kFirst + 1 + kStep);
  first->progress(underway(kFirst + kStep / 2, length));
  EXPECT_EQ(first->allowance(), kStep / 2 + 1);
  first->progress(underway(kFirst + kStep + 1, length));
  EXPECT_EQ(first->allowance(), kStep);
  EXPECT_EQ(budget.held(), kFirst + 1 + 2 * kStep);
  // A message without a length asks up to the bound (8 MiB) a step at a
  // time: its second step does not fit beside the first message, and waits.
  second->progress(underway(kFirst + 1, 0, 8 * kMiB));
  EXPECT_EQ(second->allowance(), kStep);
  second->progress(underway(kFirst + kStep + 1, 0, 8 * kMiB));
  EXPECT_EQ(second->allowance(), 0u);
  EXPECT_EQ(second->check(), Reading::kHeld);
  EXPECT_EQ(budget.held(), 2 * (kFirst + 1) + 3 * kStep);
  // The first message becomes a call; when it is done, the second gets its
  // step and its channel is woken.
  const int wakes = secondChannel->refreshes.load();
  Common::SmartPtr<ZUVI::DispatchCredit> call = first->admit(length);
  EXPECT_EQ(second->allowance(), 0u);
  call = nullptr;
  EXPECT_EQ(secondChannel->refreshes.load(), wakes + 1);
  EXPECT_EQ(second->check(), Reading::kOn);
  EXPECT_EQ(second->allowance(), kStep);
  EXPECT_EQ(budget.held(), kFirst + 1 + 2 * kStep);
  // A message announced larger than the whole budget is refused.
  Common::SmartPtr<FakeChannel> thirdChannel = fakeChannel();
  Common::SmartPtr<FlowControl> third = smallFlow(thirdChannel.get(), budget, 0, 0, 4 * kMiB);
  third->progress(underway(kFirst + 1, 5 * kMiB));
  EXPECT_EQ(third->allowance(), 0u);
  EXPECT_EQ(third->check(), Reading::kRefused);
  first->close();
  second->close();
  third->close();
  EXPECT_EQ(budget.held(), 0u);
}

// A message that waits for room holds no more than its first part (not
// what it may grow to, nor a mebibyte read before it asks), and ends at its
// deadline like one that is read: its clock runs while it waits.
TEST(FlowControl, AMessageWaitingForRoomHoldsItsFirstPartAndEndsAtItsDeadline) {
  ZUVI::MemoryBudget budget;
  Common::SmartPtr<FakeChannel> fullChannel = fakeChannel();
  Common::SmartPtr<FlowControl> full = smallFlow(fullChannel.get(), budget, 0, 0, 4 * kMiB);
  Common::SmartPtr<ZUVI::DispatchCredit> call = full->admit(4 * kMiB - 16 * 1024);
  for (const std::size_t length : {std::size_t(0), 3 * kMiB}) {
    Common::SmartPtr<FakeChannel> channel = fakeChannel();
    Common::SmartPtr<FlowControl> flow = smallFlow(channel.get(), budget, 0, 50, 4 * kMiB);
    EXPECT_EQ(flow->check(), Reading::kOn);
    flow->progress(underway(FlowControl::kFirstStep + 1, length, 4 * kMiB));
    EXPECT_EQ(flow->allowance(), 0u) << length;
    EXPECT_EQ(budget.held(), 4 * kMiB - 16 * 1024 + FlowControl::kFirstStep + 1) << length;
    Reading last = Reading::kHeld;
    for (int i = 0; i < 400 && last == Reading::kHeld; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      last = flow->check();
    }
    EXPECT_EQ(last, Reading::kLate) << length;
    flow->close();
  }
  call = nullptr;
  full->close();
  EXPECT_EQ(budget.held(), 0u);
}

// A message let in after a wait has not stalled while it waited: its stall
// clock starts when it is granted room, so that a charge that takes the
// process over its budget right then does not evict it as stalled.
TEST(FlowControl, AMessageLetInAfterAWaitIsNotEvictedAsStalled) {
  ZUVI::MemoryBudget budget;
  const std::size_t limit = 4 * kMiB;
  Common::SmartPtr<FakeChannel> servingChannel = fakeChannel();
  Common::SmartPtr<FakeChannel> waitingChannel = fakeChannel();
  Common::SmartPtr<FakeChannel> replyingChannel = fakeChannel();
  Common::SmartPtr<FlowControl> serving = smallFlow(servingChannel.get(), budget, 0, 0, limit);
  Common::SmartPtr<FlowControl> waiting = smallFlow(waitingChannel.get(), budget, 0, 0, limit);
  Common::SmartPtr<FlowControl> replying = smallFlow(replyingChannel.get(), budget, 0, 0, limit);
  Common::SmartPtr<ZUVI::DispatchCredit> call = serving->admit(3 * kMiB);
  // Announced 2 MiB: it waits for room, long enough to look stalled.
  waiting->progress(underway(FlowControl::kFirstStep + 1, 2 * kMiB));
  EXPECT_EQ(waiting->check(), Reading::kHeld);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  call = nullptr;
  EXPECT_EQ(waiting->check(), Reading::kOn);
  EXPECT_GT(waiting->allowance(), 0u);
  // A reply takes the process over its budget at once.
  replying->queued(3 * kMiB);
  EXPECT_EQ(waiting->check(), Reading::kOn) << waiting->describeMessage();
  replying->dequeued(3 * kMiB);
  for (FlowControl* flow : {serving.get(), waiting.get(), replying.get()}) flow->close();
  EXPECT_EQ(budget.held(), 0u);
}

// The messages waiting to be let in are bounded in number (a quarter of
// the budget in first parts, at least 16): beyond, a new one is crowded out
// and its connection closes, while those that waited first stay in line.
TEST(FlowControl, TooManyMessagesWaitingCrowdOutTheNewest) {
  ZUVI::MemoryBudget budget;
  const std::size_t limit = 4 * kMiB;  // 16 first parts in a quarter
  Common::SmartPtr<FakeChannel> fullChannel = fakeChannel();
  Common::SmartPtr<FlowControl> full = smallFlow(fullChannel.get(), budget, 0, 0, limit);
  Common::SmartPtr<ZUVI::DispatchCredit> call = full->admit(limit);
  std::vector<Common::SmartPtr<FakeChannel>> channels;
  std::vector<Common::SmartPtr<FlowControl>> flows;
  for (int i = 0; i < 17; ++i) {
    channels.push_back(fakeChannel());
    flows.push_back(smallFlow(channels.back().get(), budget, 0, 0, limit));
    flows.back()->progress(underway(FlowControl::kFirstStep + 1, 2 * kMiB));
  }
  for (int i = 0; i < 16; ++i) EXPECT_EQ(flows[i]->check(), Reading::kHeld) << i;
  EXPECT_EQ(flows[16]->check(), Reading::kCrowded);
  EXPECT_EQ(budget.waitingSteps(), 16u);
  // Room comes: the first in line is let in first.
  call = nullptr;
  EXPECT_EQ(flows[0]->check(), Reading::kOn);
  for (auto& flow : flows) flow->close();
  full->close();
  EXPECT_EQ(budget.held(), 0u);
}

// Grants go to the messages within their fair share of the budget before
// those beyond theirs: a newcomer's message does not wait behind messages
// that each hold more than their share. And when every message let in
// waits for more room, none can end: after a while the youngest of them
// (but the first in line) is evicted to make room.
TEST(FlowControl, AMessageWithinItsShareGoesBeforeThoseBeyondTheirs) {
  constexpr std::size_t kFirst = FlowControl::kFirstStep;
  constexpr std::size_t kStep = ZUVI::MemoryBudget::kStep;
  ZUVI::MemoryBudget budget;
  const std::size_t limit = 7 * kMiB + kMiB / 2;
  auto at = [](std::size_t received) { return underway(received, 0, 16 * kMiB); };
  struct Holder {
    Common::SmartPtr<FakeChannel> channel = fakeChannel();
    Common::SmartPtr<FlowControl> flow;
  };
  Holder serving, newcomer, large[3];
  for (Holder* holder : {&serving, &newcomer, &large[0], &large[1], &large[2]}) {
    holder->flow = smallFlow(holder->channel.get(), budget, 0, 0, limit);
  }
  Common::SmartPtr<ZUVI::DispatchCredit> call = serving.flow->admit(kStep);
  // Three messages without a length, each let in two steps in turn.
  for (std::size_t step = 0; step < 2; ++step) {
    for (Holder& holder : large) {
      holder.flow->progress(at(kFirst + step * kStep + 1));
      EXPECT_EQ(holder.flow->allowance(), kStep) << step;
    }
  }
  // Two ask for more and wait; then a newcomer asks.
  large[1].flow->progress(at(kFirst + 2 * kStep + 1));
  large[2].flow->progress(at(kFirst + 2 * kStep + 1));
  newcomer.flow->progress(underway(kFirst + 1, 4 * kMiB));
  for (Holder* holder : {&large[1], &large[2], &newcomer}) {
    EXPECT_EQ(holder->flow->check(), Reading::kHeld);
  }
  // Room for one step: the newcomer, within its share, goes first.
  call = nullptr;
  EXPECT_EQ(newcomer.flow->check(), Reading::kOn);
  EXPECT_EQ(newcomer.flow->allowance(), kStep);
  EXPECT_EQ(large[1].flow->check(), Reading::kHeld);
  EXPECT_EQ(large[2].flow->check(), Reading::kHeld);
  // Now every message let in asks for more: stuck, until the youngest but
  // the first in line goes.
  large[0].flow->progress(at(kFirst + 2 * kStep + 1));
  newcomer.flow->progress(underway(kFirst + kStep + 1, 4 * kMiB));
  Reading youngest = Reading::kHeld;
  for (int i = 0; i < 200 && youngest == Reading::kHeld; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    youngest = large[2].flow->check();
  }
  EXPECT_EQ(youngest, Reading::kEvicted);
  for (Holder* holder : {&large[0], &large[1], &newcomer}) {
    EXPECT_EQ(holder->flow->check(), Reading::kHeld);
  }
  for (Holder* holder : {&serving, &newcomer, &large[0], &large[1], &large[2]}) {
    holder->flow->close();
  }
  EXPECT_EQ(budget.held(), 0u);
}

// Charges beyond the budget (replies, small messages, calls) evict the
// holder whose peer has left its share unmoved longest; a holder whose
// replies are being read, one with only calls in service, and one whose
// replies have only just come are spared.
TEST(FlowControl, BeyondTheBudgetTheHolderStalledLongestIsEvicted) {
  ZUVI::MemoryBudget budget;
  const std::size_t limit = 4 * kMiB;
  struct Holder {
    Common::SmartPtr<FakeChannel> channel = fakeChannel();
    Common::SmartPtr<FlowControl> flow;
  };
  Holder stalled, reading, serving, late;
  for (Holder* holder : {&stalled, &reading, &serving, &late}) {
    FlowControl::Settings settings;
    settings.budget = limit;
    holder->flow = new FlowControl(holder->channel.get(), settings, budget);
  }
  stalled.flow->queued(kMiB);  // the first, never read
  reading.flow->queued(kMiB);
  Common::SmartPtr<ZUVI::DispatchCredit> call = serving.flow->admit(kMiB);
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  reading.flow->wrote();
  EXPECT_EQ(stalled.flow->check(), Reading::kOn);
  // Over the budget by the late one's reply: the first goes.
  late.flow->queued(2 * kMiB);
  EXPECT_EQ(stalled.flow->check(), Reading::kEvicted);
  EXPECT_GE(stalled.channel->refreshes.load(), 1);
  for (Holder* holder : {&reading, &serving, &late}) {
    EXPECT_EQ(holder->flow->check(), Reading::kOn);
  }
  stalled.flow->dequeued(kMiB);
  stalled.flow->close();
  reading.flow->dequeued(kMiB);
  late.flow->dequeued(2 * kMiB);
  call = nullptr;
  for (Holder* holder : {&reading, &serving, &late}) holder->flow->close();
  EXPECT_EQ(budget.held(), 0u);
}

TEST(FlowControl, TheCreditsOfAClosedConnectionAreAbandoned) {
  Common::SmartPtr<FakeChannel> channel = fakeChannel();
  ZUVI::MemoryBudget budget;
  Common::SmartPtr<FlowControl> flow = smallFlow(channel.get(), budget);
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
