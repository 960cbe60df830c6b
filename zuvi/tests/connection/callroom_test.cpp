// The room of calls in service in a memory budget, taken through a
// connection's credits: a large call waits for it in turn, ahead of the
// messages' steps, and holds it until its credit goes; a call that could
// never fit, one that waits while no call in service holds room, and one
// that waits past its patience are refused with a reason; what its
// arguments make decoded takes room as it is made.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "connection/flowcontrol.h"
#include "connection/memorybudget.h"
#include "core/argumentroom.h"
#include "fakechannel.h"
#include "testing/eventually.h"

namespace zuviconntest {
namespace {

using ZUVI::FlowControl;
using ZUVI::MemoryBudget;

constexpr std::size_t kMiB = 1u << 20;
constexpr std::size_t kLimit = 24 * kMiB;

struct Connection {
  explicit Connection(MemoryBudget& budget, int patienceMs = 60000)
      : channel(new FakeChannel("tcp://127.0.0.1:1", "tcp://127.0.0.1:2")) {
    FlowControl::Settings settings;
    settings.patienceMs = patienceMs;
    settings.budget = kLimit;
    flow = new FlowControl(channel.get(), settings, budget);
  }
  ~Connection() { flow->close(); }
  Common::SmartPtr<FakeChannel> channel;
  Common::SmartPtr<FlowControl> flow;
};

TEST(CallRoom, ALargeCallWaitsItsTurnAheadOfTheMessagesSteps) {
  MemoryBudget budget;
  Connection calls(budget), reader(budget);
  std::string refusal;
  Common::SmartPtr<ZUVI::DispatchCredit> first = calls.flow->admit(2 * kMiB);
  ASSERT_TRUE(first->reserve(refusal)) << refusal;
  EXPECT_EQ(budget.held(), 2 * kMiB + MemoryBudget::callRoom(2 * kMiB));
  // 5 MiB more and room for its call do not fit beside the first.
  Common::SmartPtr<ZUVI::DispatchCredit> second = calls.flow->admit(5 * kMiB);
  std::atomic<int> taken{-1};
  std::thread waiting([&] {
    std::string why;
    taken = second->reserve(why) ? 1 : 0;
  });
  ASSERT_TRUE(kobtest::eventually([&] { return budget.claimedByCalls() == 15 * kMiB; }));
  // A message's step would fit beside what is held, but not beside what
  // the waiting call asks for: it waits too.
  ZUVI::IPacketReceiver::Underway message;
  message.received = FlowControl::kFirstStep + 1;
  message.length = 4 * kMiB;
  message.most = 64 * kMiB;
  reader.flow->progress(message);
  EXPECT_EQ(reader.flow->allowance(), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(taken.load(), -1);
  // The first call ends: the second takes its room, then the step comes.
  first = nullptr;
  waiting.join();
  EXPECT_EQ(taken.load(), 1);
  EXPECT_TRUE(kobtest::eventually([&] {
    reader.flow->check();
    return reader.flow->allowance() != 0;
  }));
  second = nullptr;
}

// A connection whose calls go first (IConnection::setCallsFirst): its call
// takes the room given back before a call that asked earlier without it,
// which then waits its turn and is not refused.
TEST(CallRoom, ACallOfAConnectionThatGoesFirstTakesRoomBeforeEarlierOnes) {
  MemoryBudget budget;
  Connection holder(budget), earlier(budget), firsts(budget);
  firsts.flow->setCallsFirst(true);
  budget.charge(9 * kMiB, kLimit);
  std::string refusal;
  Common::SmartPtr<ZUVI::DispatchCredit> holding = holder.flow->admit(kMiB);
  ASSERT_TRUE(holding->reserve(refusal)) << refusal;
  // Each of the two asks 9 MiB beside its 3 MiB message: neither fits
  // while the holder holds its 4 MiB, and once it gives them back only one.
  std::atomic<int> earlierTaken{-1}, firstTaken{-1};
  Common::SmartPtr<ZUVI::DispatchCredit> early = earlier.flow->admit(3 * kMiB);
  std::thread earlyWait([&] {
    std::string why;
    earlierTaken = early->reserve(why) ? 1 : 0;
  });
  ASSERT_TRUE(kobtest::eventually([&] { return budget.claimedByCalls() == 9 * kMiB; }));
  Common::SmartPtr<ZUVI::DispatchCredit> late = firsts.flow->admit(3 * kMiB);
  std::thread lateWait([&] {
    std::string why;
    firstTaken = late->reserve(why) ? 1 : 0;
  });
  ASSERT_TRUE(kobtest::eventually([&] { return budget.claimedByCalls() == 18 * kMiB; }));
  holding = nullptr;
  lateWait.join();
  EXPECT_EQ(firstTaken.load(), 1);
  EXPECT_EQ(earlierTaken.load(), -1);
  EXPECT_EQ(budget.claimedByCalls(), 9 * kMiB);
  // The earlier call takes its room once the first gives it back.
  late = nullptr;
  earlyWait.join();
  EXPECT_EQ(earlierTaken.load(), 1);
  early = nullptr;
  budget.discharge(9 * kMiB);
  EXPECT_EQ(budget.held(), 0u);
}

TEST(CallRoom, ACallIsRefusedWhenNoRoomCanComeForIt) {
  struct Case {
    const char* name;
    std::size_t held;     // charged by others, not calls
    bool callHolding;     // another call holds room meanwhile
    int patienceMs;
    std::size_t message;  // the call's
    const char* says;
  };
  const Case cases[] = {
      {"could never fit", 0, false, 60000, 7 * kMiB, "more than the peer memory budget"},
      {"nothing gives room back", 20 * kMiB, false, 60000, 2 * kMiB, "no room for a call"},
      {"past its patience", 0, true, 300, 4 * kMiB, "no room for a call"},
  };
  for (const Case& c : cases) {
    MemoryBudget budget;
    Connection other(budget), calls(budget, c.patienceMs);
    budget.charge(c.held, kLimit);
    std::string refusal;
    Common::SmartPtr<ZUVI::DispatchCredit> holding;
    if (c.callHolding) {
      holding = other.flow->admit(3 * kMiB);
      ASSERT_TRUE(holding->reserve(refusal)) << c.name;
    }
    Common::SmartPtr<ZUVI::DispatchCredit> call = calls.flow->admit(c.message);
    EXPECT_FALSE(call->reserve(refusal)) << c.name;
    EXPECT_NE(refusal.find(c.says), std::string::npos) << c.name << ": " << refusal;
    // Nothing was taken for it.
    EXPECT_EQ(budget.held(), c.held + c.message + (c.callHolding ? 12 * kMiB : 0)) << c.name;
    call = nullptr;
    holding = nullptr;
    budget.discharge(c.held);
    EXPECT_EQ(budget.held(), 0u) << c.name;
  }
}

// What a call's arguments make as they are decoded (ArgumentRoom::take, on
// the thread that serves it) takes room too: beyond what its room reckoned
// at its message's size, twice what they make (the values and a copy its
// method may make of them): at once for a small call, in turn for a large
// one; one whose arguments could never fit is refused out of the decoder.
TEST(CallRoom, DecodedArgumentsTakeRoomAsTheyAreMade) {
  MemoryBudget budget;
  Connection calls(budget);
  std::string refusal;
  struct Case {
    const char* name;
    std::size_t message;
    std::size_t decoded;  // a text's wide characters: four bytes each
    bool fits;
  };
  const Case cases[] = {
      {"small", 100 * 1024, 400 * 1024, true},
      {"large", 2 * kMiB, 8 * kMiB, true},
      {"could never fit", 3 * kMiB, 12 * kMiB, false},
  };
  for (const Case& c : cases) {
    Common::SmartPtr<ZUVI::DispatchCredit> call = calls.flow->admit(c.message);
    ASSERT_TRUE(call->reserve(refusal)) << c.name << ": " << refusal;
    const std::size_t before = budget.held();
    bool refused = false;
    try {
      ZUVI::ArgumentRoom::Scope decoding(call.get());
      ZUVI::ArgumentRoom::take(c.decoded);
    } catch (const ZUVI::RoomRefused& e) {
      refused = true;
      EXPECT_NE(std::string(e.what()).find("more than the peer memory budget"), std::string::npos)
          << e.what();
    }
    EXPECT_EQ(refused, !c.fits) << c.name;
    const std::size_t more = MemoryBudget::argumentRoom(c.decoded) -
                             MemoryBudget::argumentRoom(c.message);
    EXPECT_EQ(budget.held(), before + (c.fits ? more : 0)) << c.name;
    call = nullptr;
    EXPECT_EQ(budget.held(), 0u) << c.name;
  }
  // Outside a served call, decoding takes nothing.
  ZUVI::ArgumentRoom::take(8 * kMiB);
  EXPECT_EQ(budget.held(), 0u);
}

}  // namespace
}  // namespace zuviconntest
