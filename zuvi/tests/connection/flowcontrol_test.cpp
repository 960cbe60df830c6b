// A connection's flow control: each of its four bounds holds the reading
// (beside the largest large call in service), reading resumes at half, a
// returned credit that ends a hold wakes the channel, a hold whose peer stalls
// past its patience expires (and one whose calls are only being served does
// not), a message must arrive within its deadline, a message is read in windows
// of room the budget lends and holds what has arrived (waiting, it holds its
// first part, ends at its deadline, and is one of a bounded number; trickling,
// it keeps no other waiting; let in, it goes before newer ones and has not
// stalled; waiting behind a large call's claim, the youngest makes way for it;
// it waits only behind those within a limit as large as its own), beyond the
// budget a new message is read no further than its header part, a large call
// is on its way in from past its first step until it is done, a peer is judged
// stalled over a span, and only once the reactor has come round to it since,
// the budget evicts the holder stalled longest, and a closed connection's
// credits are abandoned.
#include "connection/flowcontrol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fakechannel.h"
#include "testing/eventually.h"

namespace zuviconntest {
namespace {

using ZUVI::FlowControl;
using Reading = FlowControl::Reading;

constexpr FlowControl::Bound kSmall{4, 100};

Common::SmartPtr<FakeChannel> fakeChannel() {
  return Common::SmartPtr<FakeChannel>(new FakeChannel("tcp://127.0.0.1:1", "tcp://127.0.0.1:2"));
}

// A connection's flow control over a channel of its own, for tests of
// several holders of one budget.
struct Holder {
  Common::SmartPtr<FakeChannel> channel = fakeChannel();
  Common::SmartPtr<FlowControl> flow;
};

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

// Reads a message on as far as its room allows, to `target` bytes or until
// it waits: what a peer that sends fast makes the reading thread do.
void feed(FlowControl& flow, std::size_t target, std::size_t length, std::size_t most = 16u << 20) {
  std::size_t received = 0;
  for (std::size_t allowed = flow.allowance(); allowed != 0 && received < target;
       allowed = flow.allowance()) {
    received = std::min(target, received + allowed);
    flow.progress(underway(received, length, most));
  }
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

// The largest call in service of a mebibyte or more counts as a packet,
// not by its bytes: whether it waits in the dispatcher's queue (held back,
// or for the large calls' share of threads) or runs, its peer's smaller
// calls are read beside it, within the bound. A second large call counts;
// once the largest goes, the next is left out in its place.
TEST(FlowControl, TheLargestLargeCallInServiceHoldsUpNoSmallerCalls) {
  Common::SmartPtr<FakeChannel> channel = fakeChannel();
  ZUVI::MemoryBudget budget;
  Common::SmartPtr<FlowControl> flow = smallFlow(channel.get(), budget);  // 100 bytes
  Common::SmartPtr<ZUVI::DispatchCredit> largest = flow->admit(2 * kMiB);
  EXPECT_EQ(flow->check(), Reading::kOn) << "a large call alone";
  Common::SmartPtr<ZUVI::DispatchCredit> small = flow->admit(40);
  EXPECT_EQ(flow->check(), Reading::kOn) << "a small call beside it";
  Common::SmartPtr<ZUVI::DispatchCredit> second = flow->admit(ZUVI::kLargeCall);
  EXPECT_EQ(flow->check(), Reading::kHeld) << "a second large call";
  std::thread([&] { largest = nullptr; }).join();
  EXPECT_EQ(channel->refreshes, 1) << "the second is left out now";
  EXPECT_EQ(flow->check(), Reading::kOn);
  Common::SmartPtr<ZUVI::DispatchCredit> more = flow->admit(60);
  EXPECT_EQ(flow->check(), Reading::kHeld) << "the small calls keep to the bound";
  more = nullptr;
  small = nullptr;
  EXPECT_EQ(flow->check(), Reading::kOn);
  second = nullptr;
  flow->close();
  EXPECT_EQ(budget.held(), 0u);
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

// Messages are read in steps: the first part freely, then as far as the
// room the budget lends, a window at a time, each half the room so far (a
// first part at least, a mebibyte at most, up to the announced length or the bound when
// none is announced): what a message holds is what has arrived, and the
// room lent and not filled is only set aside. A window that does not fit
// waits, held, until another holder lets go (its channel is then woken); a
// message announced larger than the whole budget is refused.
TEST(FlowControl, AMessageIsReadInWindowsOfRoomTheBudgetLends) {
  constexpr std::size_t kFirst = FlowControl::kFirstStep;
  ZUVI::MemoryBudget budget;
  Common::SmartPtr<FakeChannel> firstChannel = fakeChannel();
  Common::SmartPtr<FakeChannel> secondChannel = fakeChannel();
  Common::SmartPtr<FlowControl> first = smallFlow(firstChannel.get(), budget, 0, 0, 4 * kMiB);
  Common::SmartPtr<FlowControl> second = smallFlow(secondChannel.get(), budget, 0, 0, 4 * kMiB);
  // A JSON message (no length announced) of up to 2 MiB and its first
  // part: the room grows by half as it comes, at least by a first part.
  const std::size_t length = 2 * kMiB + kFirst;
  EXPECT_EQ(first->allowance(), kFirst + 1);
  first->progress(underway(kFirst, 0, length));
  EXPECT_EQ(first->allowance(), 1u) << "room is asked once more than the room came";
  std::size_t room = kFirst;
  int windows = 0;
  while (room < length) {
    const std::size_t window = std::min(std::max(kFirst, room / 2), length - room);
    first->progress(underway(room + 1, 0, length));
    EXPECT_EQ(first->allowance(), window) << room;
    EXPECT_EQ(budget.held(), room + 1) << room;
    EXPECT_EQ(budget.lentRoom(), window) << room;
    room += window;
    ++windows;
  }
  EXPECT_EQ(windows, 8);
  // A message without a length asks up to the bound (8 MiB): a window of
  // it does not fit beside the first message, and waits.
  const std::size_t firstHeld = budget.held();
  feed(*second, 8 * kMiB, 0, 8 * kMiB);
  EXPECT_EQ(second->allowance(), 0u);
  EXPECT_EQ(second->check(), Reading::kHeld);
  EXPECT_LE(budget.held() + budget.lentRoom(), 4 * kMiB);
  const std::size_t secondHeld = budget.held() - firstHeld;
  // The first message becomes a call; when it is done, the second gets its
  // window (half its room) and its channel is woken.
  const int wakes = secondChannel->refreshes.load();
  Common::SmartPtr<ZUVI::DispatchCredit> call = first->admit(room);
  EXPECT_EQ(budget.lentRoom(), 0u);
  EXPECT_EQ(second->allowance(), 0u);
  call = nullptr;
  EXPECT_EQ(secondChannel->refreshes.load(), wakes + 1);
  EXPECT_EQ(second->check(), Reading::kOn);
  EXPECT_EQ(second->allowance(), (secondHeld - 1) / 2);
  EXPECT_EQ(budget.held(), secondHeld);
  // A binary message's windows end where the blocks of its body do.
  second->close();
  Common::SmartPtr<FakeChannel> binaryChannel = fakeChannel();
  Common::SmartPtr<FlowControl> binary = smallFlow(binaryChannel.get(), budget, 0, 0, 4 * kMiB);
  binary->progress(underway(kFirst + 1, kFirst + kMiB + kMiB / 2));
  EXPECT_EQ(binary->allowance(), kMiB);
  EXPECT_EQ(budget.lentRoom(), kMiB);
  binary->progress(underway(kFirst + kMiB + 1, kFirst + kMiB + kMiB / 2));
  EXPECT_EQ(binary->allowance(), kMiB / 2);
  binary->close();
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
  EXPECT_EQ(budget.lentRoom(), 0u);
}

// A message that waits for room holds no more than its first part (not
// what it may grow to, nor a mebibyte read before it asks), and is overdue
// at its deadline: its clock runs while it waits. Given up then, it hands
// back what it counted and its rest is read without room.
TEST(FlowControl, AMessageWaitingForRoomHoldsItsFirstPartAndIsOverdueAtItsDeadline) {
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
    EXPECT_EQ(last, Reading::kOverdue) << length;
    flow->abandonMessage(FlowControl::kFirstStep + 1);
    EXPECT_EQ(budget.held(), 4 * kMiB - 16 * 1024) << length;
    EXPECT_EQ(budget.waitingSteps(), 0u) << length;
    EXPECT_EQ(flow->allowance(), FlowControl::kFirstStep) << length;
    EXPECT_EQ(flow->check(), Reading::kOn) << length;
    flow->close();
  }
  call = nullptr;
  full->close();
  EXPECT_EQ(budget.held(), 0u);
}

// A large call is on its way in from past its message's first step, while
// it waits for room, and until it is done in service; a small call is not,
// nor small calls as large together, nor a large one given up.
TEST(FlowControl, ALargeCallIsReceivedFromPastItsFirstStepUntilItIsDone) {
  constexpr std::size_t kFirst = FlowControl::kFirstStep;
  ZUVI::MemoryBudget budget;
  Common::SmartPtr<FakeChannel> channel = fakeChannel();
  Common::SmartPtr<FlowControl> flow = smallFlow(channel.get(), budget, 0, 0, 4 * kMiB);
  flow->progress(underway(kFirst, 2 * kMiB));
  EXPECT_FALSE(flow->receivingLargeCall()) << "within its first step";
  feed(*flow, 2 * kMiB, 2 * kMiB);
  EXPECT_TRUE(flow->receivingLargeCall()) << "read on";
  Common::SmartPtr<ZUVI::DispatchCredit> call = flow->admit(2 * kMiB);
  EXPECT_TRUE(flow->receivingLargeCall()) << "in service";
  call = nullptr;
  EXPECT_FALSE(flow->receivingLargeCall()) << "done";
  flow->progress(underway(1024, 1024));
  call = flow->admit(1024);
  EXPECT_FALSE(flow->receivingLargeCall()) << "a small call";
  // Small calls that make a large one's bytes together: none is a large call.
  Common::SmartPtr<ZUVI::DispatchCredit> second = flow->admit(ZUVI::kLargeCall - 1);
  EXPECT_FALSE(flow->receivingLargeCall()) << "small calls together";
  second = nullptr;
  call = nullptr;
  // Waiting for room beside another connection's call, then given up.
  Common::SmartPtr<FakeChannel> fullChannel = fakeChannel();
  Common::SmartPtr<FlowControl> full = smallFlow(fullChannel.get(), budget, 0, 0, 4 * kMiB);
  Common::SmartPtr<ZUVI::DispatchCredit> other = full->admit(4 * kMiB - 16 * 1024);
  EXPECT_FALSE(flow->receivingLargeCall()) << "another connection's call";
  flow->progress(underway(kFirst + 1, 0, 4 * kMiB));
  EXPECT_EQ(flow->allowance(), 0u);
  EXPECT_TRUE(flow->receivingLargeCall()) << "waiting for room";
  flow->abandonMessage(kFirst + 1);
  EXPECT_FALSE(flow->receivingLargeCall()) << "given up";
  other = nullptr;
  full->close();
  flow->close();
}

// The rest of a message given up is read until it ends, and then the next
// message as usual; its peer may pause for as long as its caller waits
// (the patience), but must send some of it within that, and finish within
// the deadline again, or the connection is late: dropping holds a
// connection no longer than reading would.
TEST(FlowControl, TheRestOfAMessageGivenUpMustKeepMovingAndEnd) {
  ZUVI::MemoryBudget budget;
  auto dropped = [](std::size_t received) {
    ZUVI::IPacketReceiver::Underway rest = underway(received, 3 * kMiB);
    rest.dropping = true;
    return rest;
  };
  auto givenUp = [&](FakeChannel* channel, int deadlineMs, int patienceMs = 0) {
    Common::SmartPtr<FlowControl> flow =
        smallFlow(channel, budget, patienceMs, deadlineMs, 4 * kMiB);
    flow->progress(underway(FlowControl::kFirstStep + 1, 3 * kMiB));
    flow->abandonMessage(FlowControl::kFirstStep + 1);
    return flow;
  };
  // It ends: the next message counts again.
  {
    Common::SmartPtr<FakeChannel> channel = fakeChannel();
    Common::SmartPtr<FlowControl> flow = givenUp(channel.get(), 60000);
    flow->progress(dropped(2 * kMiB));
    EXPECT_EQ(budget.held(), 0u);
    flow->progress(underway(100, 0));
    EXPECT_EQ(budget.held(), 100u);
    EXPECT_EQ(flow->check(), Reading::kOn);
    flow->close();
  }
  // Its peer stops sending it: late once the restart span after the start
  // of the drop has passed, with no patience (what was read of it before
  // is no move of the rest).
  {
    Common::SmartPtr<FakeChannel> channel = fakeChannel();
    const auto begun = std::chrono::steady_clock::now();
    Common::SmartPtr<FlowControl> flow = givenUp(channel.get(), 0);
    flow->progress(dropped(FlowControl::kFirstStep + 1));
    EXPECT_EQ(flow->check(), Reading::kOn);
    EXPECT_TRUE(kobtest::eventually([&] { return flow->check() == Reading::kLate; }));
    EXPECT_GE(std::chrono::steady_clock::now() - begun,
              std::chrono::microseconds(ZUVI::MemoryBudget::kRestartMicros));
    EXPECT_FALSE(flow->dropOverran());
    flow->close();
  }
  // Its peer pauses for longer than a restart span, then sends a byte of
  // it, and stops: on until its caller's wait (3 s here) has passed since
  // that byte. A pause of a busy or collecting client is not a stop.
  {
    Common::SmartPtr<FakeChannel> channel = fakeChannel();
    using Clock = std::chrono::steady_clock;
    const Clock::time_point begun = Clock::now();
    Common::SmartPtr<FlowControl> flow = givenUp(channel.get(), 0, 3000);
    while (Clock::now() - begun < std::chrono::milliseconds(2500)) {
      ASSERT_EQ(flow->check(), Reading::kOn);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const Clock::time_point moved = Clock::now();
    flow->progress(dropped(FlowControl::kFirstStep + 2));
    EXPECT_EQ(flow->check(), Reading::kOn);
    EXPECT_TRUE(kobtest::eventually([&] { return flow->check() == Reading::kLate; }));
    EXPECT_GE(Clock::now() - moved, std::chrono::milliseconds(3000));
    EXPECT_FALSE(flow->dropOverran());
    flow->close();
  }
  // Its peer keeps sending, but it does not end within the deadline.
  {
    Common::SmartPtr<FakeChannel> channel = fakeChannel();
    Common::SmartPtr<FlowControl> flow = givenUp(channel.get(), 200);
    std::size_t received = 0;
    EXPECT_TRUE(kobtest::eventually([&] {
      received += ZUVI::MemoryBudget::kLeastMove;
      flow->progress(dropped(received));
      return flow->check() == Reading::kLate;
    }));
    EXPECT_LT(received, 3 * kMiB);
    EXPECT_TRUE(flow->dropOverran());
    flow->close();
  }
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
  Common::SmartPtr<ZUVI::DispatchCredit> call = serving->admit(limit - 32 * 1024);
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

// Many peers that each send a byte past their first part and then a byte
// now and then hold what they sent: the room lent to them but not filled
// is not counted, and the few kibibytes each may fill next keep no other
// message from being let in at once, a large one too.
TEST(FlowControl, TricklingMessagesHoldWhatArrivedAndKeepNoLargeMessageWaiting) {
  constexpr std::size_t kFirst = FlowControl::kFirstStep;
  ZUVI::MemoryBudget budget;
  const std::size_t limit = 16 * kMiB;
  std::vector<Common::SmartPtr<FakeChannel>> channels;
  std::vector<Common::SmartPtr<FlowControl>> tricklers;
  for (int i = 0; i < 32; ++i) {
    channels.push_back(fakeChannel());
    tricklers.push_back(smallFlow(channels.back().get(), budget, 0, 0, limit));
    tricklers.back()->progress(underway(kFirst + 16, 0));
    EXPECT_EQ(tricklers.back()->check(), Reading::kOn) << i;
    EXPECT_GT(tricklers.back()->allowance(), 0u) << i;
    tricklers.back()->progress(underway(kFirst + 17, 0));
  }
  EXPECT_EQ(budget.held(), 32 * (kFirst + 17));
  EXPECT_EQ(budget.waitingSteps(), 0u);
  // A 2 MiB message of another peer is let in as fast as it comes.
  Common::SmartPtr<FakeChannel> largeChannel = fakeChannel();
  Common::SmartPtr<FlowControl> large = smallFlow(largeChannel.get(), budget, 0, 0, limit);
  const std::size_t length = 2 * kMiB + 64;
  feed(*large, length - 1, length);
  EXPECT_EQ(large->check(), Reading::kOn) << large->describeMessage();
  EXPECT_GT(large->allowance(), 0u) << large->describeMessage();
  EXPECT_EQ(budget.held(), 32 * (kFirst + 17) + length - 1);
  Common::SmartPtr<ZUVI::DispatchCredit> call = large->admit(length);
  EXPECT_EQ(budget.held(), 32 * (kFirst + 17) + length);
  call = nullptr;
  for (auto& flow : tricklers) flow->close();
  large->close();
  EXPECT_EQ(budget.held(), 0u);
}

// A message that has begun to be let in is not held behind newer ones when
// room comes, also once it holds more than its share of the budget (the
// budget divided among the messages let in and waiting): messages are let
// in first come, first served. And when every message let in waits for
// more room, none can end: after a while the youngest of them (but the
// first in line) is evicted to make room; as it waited for room, its
// message is to be given up (and answered) rather than its connection
// closed, and its connection reads on once it is.
TEST(FlowControl, AMessageLetInGoesBeforeNewerOnesBeyondItsShare) {
  constexpr std::size_t kFirst = FlowControl::kFirstStep;
  ZUVI::MemoryBudget budget;
  const std::size_t limit = 4 * kMiB;
  Holder serving, large, newcomers[4];
  for (Holder* holder : {&serving, &large, &newcomers[0], &newcomers[1], &newcomers[2],
                         &newcomers[3]}) {
    holder->flow = smallFlow(holder->channel.get(), budget, 0, 0, limit);
  }
  Common::SmartPtr<ZUVI::DispatchCredit> call = serving.flow->admit(2 * kMiB);
  // The large message is let in beyond its first mebibyte, then waits.
  feed(*large.flow, 8 * kMiB, 0);
  EXPECT_GT(budget.held(), 3 * kMiB);
  EXPECT_EQ(large.flow->check(), Reading::kHeld) << large.flow->describeMessage();
  // Newer messages ask for their first room: a share is now less than a
  // mebibyte, and the large message beyond its own.
  for (Holder& newcomer : newcomers) {
    newcomer.flow->progress(underway(kFirst + 1, 0, 2 * kMiB));
    EXPECT_EQ(newcomer.flow->check(), Reading::kHeld);
  }
  // Room comes: the large message goes first.
  call = nullptr;
  EXPECT_EQ(large.flow->check(), Reading::kOn) << large.flow->describeMessage();
  EXPECT_GT(large.flow->allowance(), 0u);
  // Now every message let in asks for more than there is: stuck, until the
  // youngest but the first in line goes.
  call = serving.flow->admit(limit - budget.held() - kMiB / 2);
  feed(*large.flow, 8 * kMiB, 0);
  for (Holder& newcomer : newcomers) feed(*newcomer.flow, 2 * kMiB, 0, 2 * kMiB);
  Reading youngest = Reading::kHeld;
  for (int i = 0; i < 200 && youngest == Reading::kHeld; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    youngest = newcomers[3].flow->check();
  }
  EXPECT_EQ(youngest, Reading::kDisplaced);
  EXPECT_EQ(large.flow->check(), Reading::kHeld);
  const std::size_t held = budget.held();
  newcomers[3].flow->abandonMessage(0);
  EXPECT_LT(budget.held(), held);
  EXPECT_EQ(newcomers[3].flow->check(), Reading::kOn);
  call = nullptr;
  for (Holder* holder : {&serving, &large, &newcomers[0], &newcomers[1], &newcomers[2],
                         &newcomers[3]}) {
    holder->flow->close();
  }
  EXPECT_EQ(budget.held(), 0u);
}

// Each core of a process compares what the whole process holds with its
// own budget: a message of a connection with a larger budget (a client
// core's reading of an answer, say) is let in while messages wait for room
// a smaller budget bounds, rather than waiting behind them; and when every
// message let in within the smaller budget waits, the youngest of those
// bound by it makes way, never the other core's.
TEST(FlowControl, AMessageWaitsOnlyBehindThoseWithinItsOwnLimit) {
  ZUVI::MemoryBudget budget;
  const std::size_t limit = 4 * kMiB;
  Holder serving, first, bound, wide;
  for (Holder* holder : {&serving, &first, &bound}) {
    holder->flow = smallFlow(holder->channel.get(), budget, 0, 0, limit);
  }
  wide.flow = smallFlow(wide.channel.get(), budget, 0, 0, 64 * limit);
  feed(*first.flow, kMiB, 0);
  feed(*bound.flow, kMiB, 0);
  Common::SmartPtr<ZUVI::DispatchCredit> call = serving.flow->admit(limit - budget.held());
  for (Holder* holder : {&first, &bound}) {
    feed(*holder->flow, 8 * kMiB, 0);
    EXPECT_EQ(holder->flow->check(), Reading::kHeld) << holder->flow->describeMessage();
  }
  const std::size_t wideLength = 2 * kMiB;
  feed(*wide.flow, wideLength - 1, wideLength);
  EXPECT_EQ(wide.flow->check(), Reading::kOn) << wide.flow->describeMessage();
  EXPECT_GT(wide.flow->allowance(), 0u) << wide.flow->describeMessage();
  // Once it has ended (a message being read may yet end, or stall), those
  // let in within the smaller budget all wait: one of them makes way.
  Common::SmartPtr<ZUVI::DispatchCredit> answer = wide.flow->admit(wideLength);
  Reading made = Reading::kHeld;
  EXPECT_TRUE(kobtest::eventually([&] {
    first.flow->check();
    made = bound.flow->check();
    return made != Reading::kHeld;
  }));
  EXPECT_EQ(made, Reading::kDisplaced) << bound.flow->describeMessage();
  // Not evicted: it reads on beside its large call in service.
  EXPECT_EQ(wide.flow->check(), Reading::kOn) << wide.flow->describeMessage();
  bound.flow->abandonMessage(0);
  answer = nullptr;
  call = nullptr;
  for (Holder* holder : {&serving, &first, &bound, &wide}) holder->flow->close();
  EXPECT_EQ(budget.held(), 0u);
}

// A large call whose room is held by messages let in that wait for more,
// while no call in service holds room: its claim holds their steps back,
// so none of them can end, and none is left to be judged stalled. The
// youngest makes way for it as for a message's step (given up, not its
// connection closed), the call takes its room rather than being refused
// once the wait for room runs out, and the older message, spared, is let
// on beside it.
TEST(FlowControl, MessagesWaitingBehindALargeCallMakeWayForItYoungestFirst) {
  ZUVI::MemoryBudget budget;
  const std::size_t limit = 16 * kMiB;
  Holder older, younger, calling;
  for (Holder* holder : {&older, &younger, &calling}) {
    holder->flow = smallFlow(holder->channel.get(), budget, 0, 0, limit);
  }
  // Both are let in; the younger then takes what is left, and both wait.
  feed(*older.flow, 4 * kMiB, 0, 64 * kMiB);
  feed(*younger.flow, 64 * kMiB, 0, 64 * kMiB);
  feed(*older.flow, 64 * kMiB, 0, 64 * kMiB);
  for (Holder* holder : {&older, &younger}) {
    EXPECT_EQ(holder->flow->check(), Reading::kHeld) << holder->flow->describeMessage();
  }
  EXPECT_EQ(budget.waitingSteps(), 2u);
  // A call of 2 MiB needs 8 MiB in service: more than the older message
  // leaves.
  Common::SmartPtr<ZUVI::DispatchCredit> call = calling.flow->admit(2 * kMiB);
  std::atomic<int> taken{-1};
  std::string refusal;
  std::thread serving([&] { taken = call->reserve(refusal) ? 1 : 0; });
  Reading displaced = Reading::kHeld;
  EXPECT_TRUE(kobtest::eventually([&] {
    displaced = younger.flow->check();
    return displaced != Reading::kHeld || taken.load() != -1;
  }));
  EXPECT_EQ(displaced, Reading::kDisplaced) << younger.flow->describeMessage();
  younger.flow->abandonMessage(0);
  serving.join();
  EXPECT_EQ(taken.load(), 1) << refusal;
  // The older one stays, and is let on beside the call.
  EXPECT_TRUE(kobtest::eventually([&] { return older.flow->check() == Reading::kOn; }))
      << older.flow->describeMessage();
  EXPECT_GT(older.flow->allowance(), 0u);
  call = nullptr;
  for (Holder* holder : {&older, &younger, &calling}) holder->flow->close();
  EXPECT_EQ(budget.held(), 0u);
}

// A peer is judged stalled by what it sent over a span that round trips
// and TCP's restart after a zero window fit in: a far peer that has not
// moved for a few hundred milliseconds after its room was granted is not
// evicted when the process goes over its budget, nor is one that keeps
// sending; one that stays still for the span is, and so is one that sends
// a byte now and then, below the least a moving peer sends in it. Each
// holds nothing but its message, which is given up (kStalled): its caller
// is answered rather than closed.
TEST(FlowControl, APeerIsJudgedStalledOverASpanNotAMoment) {
  constexpr std::size_t kFirst = FlowControl::kFirstStep;
  ZUVI::MemoryBudget budget;
  const std::size_t limit = 4 * kMiB;
  Holder serving, far, still, trickling, calling;
  for (Holder* holder : {&serving, &far, &still, &trickling, &calling}) {
    holder->flow = smallFlow(holder->channel.get(), budget, 0, 0, limit);
  }
  still.flow->progress(underway(kFirst / 2, 0));
  trickling.flow->progress(underway(kFirst / 4, 0));
  Common::SmartPtr<ZUVI::DispatchCredit> call = serving.flow->admit(2 * kMiB);
  far.flow->progress(underway(kFirst + 1, 2 * kMiB));
  EXPECT_EQ(far.flow->check(), Reading::kOn);
  EXPECT_GT(far.flow->allowance(), 0u);
  const Common::Time granted = Common::Time::Now();
  // The far peer's round trip: it has not moved since.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // A call in service takes the process over its budget.
  Common::SmartPtr<ZUVI::DispatchCredit> more = calling.flow->admit(2 * kMiB);
  for (Holder* holder : {&far, &still, &trickling}) {
    EXPECT_EQ(holder->flow->check(), Reading::kOn) << holder->flow->describeMessage();
  }
  // Over the span: the still one goes first, then the trickling one (a byte
  // every 20 ms), then the far one that never moved again.
  std::size_t trickled = kFirst / 4;
  std::vector<Reading> last(3, Reading::kOn);
  Holder* judged[] = {&still, &trickling, &far};
  std::vector<int> order;
  for (int i = 0; i < 1000 && order.size() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (last[1] == Reading::kOn) trickling.flow->progress(underway(++trickled, 0));
    for (int j = 0; j < 3; ++j) {
      if (last[j] != Reading::kOn) continue;
      last[j] = judged[j]->flow->check();
      if (last[j] == Reading::kStalled) order.push_back(j);
    }
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_GE(Common::Time::Now() - granted, ZUVI::MemoryBudget::kRestartMicros);
  more = nullptr;
  call = nullptr;
  for (Holder* holder : {&serving, &far, &still, &trickling, &calling}) holder->flow->close();
  EXPECT_EQ(budget.held(), 0u);
}

// While the process holds more than its budget, reading pauses: a message
// not read past its header part is read no further (it waits there, as one
// waiting for room does), one read past it reads on to the end of its
// first part as it began, and reading resumes once the process is back
// within its budget.
TEST(FlowControl, BeyondTheBudgetANewMessageIsReadNoFurtherThanItsHeaderPart) {
  constexpr std::size_t kHeader = FlowControl::kHeaderPart;
  ZUVI::MemoryBudget budget;
  const std::size_t limit = 4 * kMiB;
  Holder serving, fresh, begun;
  for (Holder* holder : {&serving, &fresh, &begun}) {
    holder->flow = smallFlow(holder->channel.get(), budget, 0, 0, limit);
  }
  begun.flow->progress(underway(kHeader + 1, 0));
  Common::SmartPtr<ZUVI::DispatchCredit> call = serving.flow->admit(limit + kMiB / 2);
  EXPECT_EQ(fresh.flow->check(), Reading::kOn);
  EXPECT_EQ(fresh.flow->allowance(), kHeader);
  fresh.flow->progress(underway(kHeader, 0));
  EXPECT_EQ(fresh.flow->check(), Reading::kHeld);
  EXPECT_EQ(fresh.flow->allowance(), 0u);
  EXPECT_EQ(fresh.flow->stalledSince(), 0);
  EXPECT_EQ(begun.flow->check(), Reading::kOn);
  EXPECT_EQ(begun.flow->allowance(), FlowControl::kFirstStep + 1 - (kHeader + 1));
  call = nullptr;
  EXPECT_EQ(fresh.flow->check(), Reading::kOn);
  EXPECT_GT(fresh.flow->allowance(), 0u);
  for (Holder* holder : {&serving, &fresh, &begun}) holder->flow->close();
  EXPECT_EQ(budget.held(), 0u);
}

// A span that has run out counts against a peer only once the reactor has
// come back to its connection twice since (it asks check on every pass, and
// reads or writes between two): a client whose message waits unread in its
// socket, or whose answer waits unwritten, because the process is slow to
// come round to it has not stalled, however long that takes; once the
// reactor comes round and nothing moves, it has.
TEST(FlowControl, APeerIsNotJudgedStalledWhileTheReactorHasNotComeRound) {
  constexpr std::size_t kFirst = FlowControl::kFirstStep;
  ZUVI::MemoryBudget budget;
  const std::size_t limit = 4 * kMiB;
  Holder serving, sending, reading;
  for (Holder* holder : {&serving, &sending, &reading}) {
    holder->flow = smallFlow(holder->channel.get(), budget, 0, 0, limit);
  }
  // A message let in, and an answer queued: then nothing more is read of
  // the one or written of the other.
  sending.flow->progress(underway(kFirst + 1, 2 * kMiB));
  EXPECT_EQ(sending.flow->check(), Reading::kOn);
  EXPECT_GT(sending.flow->allowance(), 0u);
  reading.flow->queued(kMiB / 2);
  const auto begun = std::chrono::steady_clock::now();
  // A call in service takes the process over its budget: the serving
  // connection's checks look for holders to evict.
  Common::SmartPtr<ZUVI::DispatchCredit> call = serving.flow->admit(3 * kMiB + 3 * kMiB / 4);
  const auto spanOver = [&] {
    return std::chrono::steady_clock::now() - begun >
           std::chrono::microseconds(ZUVI::MemoryBudget::kRestartMicros);
  };
  while (!spanOver()) {
    serving.flow->check();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Both spans have run out, but the reactor has not come round to them.
  for (int i = 0; i < 5; ++i) {
    serving.flow->check();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(sending.flow->stalledSince(), 0) << sending.flow->describeMessage();
  EXPECT_EQ(reading.flow->stalledSince(), 0) << reading.flow->describe();
  // It comes round, and nothing has moved: both are evicted, the sender's
  // message to be given up, the reader's connection to be closed.
  for (const auto& [holder, expected] :
       {std::pair{&sending, Reading::kStalled}, std::pair{&reading, Reading::kEvicted}}) {
    EXPECT_TRUE(kobtest::eventually([&, holder = holder, expected = expected] {
      serving.flow->check();
      return holder->flow->check() == expected;
    })) << holder->flow->describe();
  }
  call = nullptr;
  reading.flow->dequeued(kMiB / 2);
  for (Holder* holder : {&serving, &sending, &reading}) holder->flow->close();
  EXPECT_EQ(budget.held(), 0u);
}

// Charges beyond the budget (replies, small messages, calls) evict the
// holder whose peer has left its share unmoved longest; a holder whose
// replies are being read, one with only calls in service, and one whose
// replies have only just come are spared.
TEST(FlowControl, BeyondTheBudgetTheHolderStalledLongestIsEvicted) {
  ZUVI::MemoryBudget budget;
  const std::size_t limit = 4 * kMiB;
  Holder stalled, reading, serving, late;
  for (Holder* holder : {&stalled, &reading, &serving, &late}) {
    FlowControl::Settings settings;
    settings.budget = limit;
    holder->flow = new FlowControl(holder->channel.get(), settings, budget);
  }
  stalled.flow->queued(kMiB);  // the first, never read
  reading.flow->queued(kMiB);
  Common::SmartPtr<ZUVI::DispatchCredit> call = serving.flow->admit(kMiB);
  EXPECT_EQ(stalled.flow->check(), Reading::kOn);
  // Over the budget by the late one's reply: the first goes, once its peer
  // has read none of its replies over the span.
  late.flow->queued(2 * kMiB);
  Reading first = Reading::kOn;
  for (int i = 0; i < 500 && first == Reading::kOn; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    reading.flow->wrote();
    first = stalled.flow->check();
  }
  EXPECT_EQ(first, Reading::kEvicted);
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

// The credits of a closed connection are abandoned, and held back no
// longer: the dispatcher drops them when it comes to them, rather than
// keep them (and their messages' room) until their connection's hold ends.
TEST(FlowControl, TheCreditsOfAClosedConnectionAreAbandoned) {
  Common::SmartPtr<FakeChannel> channel = fakeChannel();
  ZUVI::MemoryBudget budget;
  Common::SmartPtr<FlowControl> flow = smallFlow(channel.get(), budget);
  Common::SmartPtr<ZUVI::DispatchCredit> credit = flow->admit(10);
  flow->holdLargeCalls(3600 * 1000);
  EXPECT_FALSE(credit->abandoned());
  EXPECT_NE(credit->heldUntil(), 0);
  flow->close();
  EXPECT_TRUE(flow->isClosed());
  EXPECT_TRUE(credit->abandoned());
  EXPECT_EQ(credit->heldUntil(), 0);
  flow = nullptr;  // the credit keeps what it counts against
  credit = nullptr;
}

}  // namespace
}  // namespace zuviconntest
