// The peer memory budget's count of the blocks kept for reuse (the pages
// that messages let go, kept for the next large bodies): they are held for
// a JSON message's window, and room for a binary one's, which reads into
// them. Over blocks whose size the test sets.
#include <gtest/gtest.h>

#include <atomic>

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

// A connection's flow control in `budget`.
struct Connection {
  explicit Connection(MemoryBudget& budget)
      : channel(new FakeChannel("tcp://127.0.0.1:1", "tcp://127.0.0.1:2")) {
    FlowControl::Settings settings;
    settings.patienceMs = 60000;
    settings.budget = kLimit;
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

TEST(KeptBlocks, AreRoomForABinaryWindowOnly) {
  std::atomic<std::size_t> kept{kLimit - kMiB / 4};
  MemoryBudget budget([&kept] { return kept.load(); });
  Connection binary(budget), json(budget);
  binary.begin(4 * kMiB);
  EXPECT_GT(binary.flow->allowance(), 0u);
  json.begin(0);
  EXPECT_EQ(json.flow->allowance(), 0u);
  EXPECT_EQ(json.flow->check(), Reading::kHeld);
  // The blocks go back to the system: the JSON window is lent.
  kept = 0;
  EXPECT_TRUE(kobtest::eventually([&] {
    json.flow->check();
    return json.flow->allowance() != 0;
  }));
}

}  // namespace
}  // namespace zuviconntest
