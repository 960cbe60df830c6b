// What a peer can make a listening core hold, measured from /proc: peers
// that send many small calls or notifications and never read the answers,
// one that pipelines slow calls and then goes away, and one that streams a
// large body. The core's memory stays bounded and returns once the peer is
// gone, calls not started when their peer left are dropped, and a good
// client on another connection is answered within a second throughout.
//
// The server is a core of this process: its resident memory is the
// process's, and the raw peers hold theirs in the kernel.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "binenc/header.h"
#include "common/freedmemory.h"
#include "handshaketexts.h"
#include "servingcore.h"
#include "testing/eventually.h"
#include "testing/processprobes.h"
#include "testing/rawsocket.h"
#include "wirepackets.h"
#include "zuvicoretest/calculator.h"

namespace zuviconntest {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMiB = 1 << 20;
// Growth allowed while a peer misbehaves, and left after it has gone.
constexpr std::size_t kMostGrowth = 64 * kMiB;
constexpr std::size_t kMostLeft = 16 * kMiB;
// The longest a good client may wait for an answer.
constexpr auto kMostWait = std::chrono::milliseconds(1000);

// Calls the served Calculator every few milliseconds on a connection of its
// own and keeps the longest wait and the failures.
class GoodClient {
 public:
  explicit GoodClient(ServingCore& server)
      : core(clientCore(10000)), calc(server.stubFrom(core.get())) {
    calc->add(0, 0);
    thread = std::thread([this] { run(); });
  }
  ~GoodClient() {
    stop();
    core->shutdown(false);
  }
  void stop() {
    stopping = true;
    if (thread.joinable()) thread.join();
  }
  std::chrono::milliseconds longest() const { return std::chrono::milliseconds(longestMs.load()); }
  int failed() const { return failures.load(); }
  int answered() const { return calls.load(); }

 private:
  void run() {
    for (int i = 0; !stopping; ++i) {
      const Clock::time_point start = Clock::now();
      try {
        if (calc->add(i, 1) != i + 1) ++failures;
      } catch (const std::exception&) {
        ++failures;
      }
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      longestMs = std::max<long>(longestMs.load(), took.count());
      ++calls;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  Common::SmartPtr<ZUVI::ICore> core;
  Common::SmartPtr<zuvicoretest::ICalculator> calc;
  std::atomic<bool> stopping{false};
  std::atomic<long> longestMs{0};
  std::atomic<int> failures{0};
  std::atomic<int> calls{0};
  std::thread thread;
};

// Samples the resident memory until it is let go; keeps the highest.
class MemoryWatch {
 public:
  MemoryWatch() : highest(kobtest::residentMemory()) {
    thread = std::thread([this] {
      while (!stopping) {
        highest = std::max(highest.load(), kobtest::residentMemory());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  ~MemoryWatch() { peak(); }
  std::size_t peak() {
    stopping = true;
    if (thread.joinable()) thread.join();
    return highest;
  }

 private:
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> highest;
  std::thread thread;
};

// Waits up to `ms` for the resident memory to come within kMostLeft of
// `base`; returns the last sample.
std::size_t settle(std::size_t base, int ms) {
  return kobtest::awaitValue(
      kobtest::residentMemory, [&](std::size_t now) { return now <= base + kMostLeft; },
      std::chrono::milliseconds(ms));
}

// A raw peer speaking `encoding`, past the handshake.
std::unique_ptr<kobtest::RawSocket> rawPeer(const ServingCore& server,
                                            const std::string& encoding) {
  auto peer = std::make_unique<kobtest::RawSocket>(kobtest::RawSocket::connectTo(server.uri));
  EXPECT_TRUE(peer->send(zuvitest::handshakeRequest(encoding)));
  EXPECT_EQ(peer->receive(zuvitest::handshakeAccepted(encoding).size(), 5000),
            zuvitest::handshakeAccepted(encoding));
  return peer;
}

std::string megabytes(std::size_t bytes) {
  return std::to_string(bytes / kMiB) + "." + std::to_string(bytes % kMiB * 10 / kMiB) + " MiB";
}

// 50 000 small calls, or notifications, sent by a peer that never reads:
// the core reads no more than it can serve and answer, and the good client
// is answered throughout.
TEST(PeerBounds, ManySmallPacketsFromAPeerThatNeverReads) {
  struct Case {
    std::string name;
    std::string encoding;
    int requestId;  // 0: notifications
  };
  const Case cases[] = {
      {"binary invokes", "binary", 2},
      {"binary notifications", "binary", 0},
      {"JSON invokes", "json", 2},
  };
  for (const Case& c : cases) {
    std::string flood;
    for (int i = 0; i < 50000; ++i) {
      flood += heartbeatCall(c.encoding, c.requestId == 0 ? 0 : c.requestId + i);
    }
    ServingCore server;
    GoodClient good(server);
    const std::size_t base = kobtest::residentMemory();
    MemoryWatch watch;
    {
      std::unique_ptr<kobtest::RawSocket> peer = rawPeer(server, c.encoding);
      const std::size_t sent = peer->sendFor(flood, 8000);
      RecordProperty(c.name + " sent", static_cast<int>(sent));
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    const std::size_t peak = watch.peak() - std::min(watch.peak(), base);
    EXPECT_LT(peak, kMostGrowth) << c.name << ": grew by " << megabytes(peak);
    const std::size_t after = settle(base, 10000);
    EXPECT_LT(after, base + kMostLeft)
        << c.name << ": " << megabytes(after - std::min(after, base)) << " left";
    good.stop();
    EXPECT_LT(good.longest(), kMostWait) << c.name;
    EXPECT_EQ(good.failed(), 0) << c.name;
    EXPECT_GT(good.answered(), 10) << c.name;
  }
}

// A JSON peer sends a message of the largest size allowed (16 MiB): one
// whose tree stays within the bound is served, one whose tree would not
// (small numbers, which cost many times their text) is refused; either way
// the core's memory stays bounded and the good client is answered
// throughout, as the message is parsed whole on a dispatcher thread.
TEST(PeerBounds, TheLargestJsonMessageAllowed) {
  struct Case {
    std::string name;
    std::string member;  // what fills the message up to the limit
    bool served;
  };
  const Case cases[] = {
      {"a long text", "\"s\":\"", true},
      {"an array of small numbers", "\"n\":[", false},
  };
  for (const Case& c : cases) {
    ServingCore server;
    GoodClient good(server);
    std::string message;
    {
      using Tables = zuvicoretest::CalculatorTables;
      std::string call =
          callPacket("json", server.calculator->getId(), Tables::add.methodId,
                     Tables::add.methodName, 2, [](ZUVI::IPacketInserter& arguments) {
                       arguments.pushFieldNames(Tables::add_arguments);
                       arguments.insertInt(0, 40);
                       arguments.insertInt(1, 2);
                       arguments.popFieldNames();
                     });
      // {"payload":{...}}\n: the member goes in before the last two braces.
      message = call.substr(0, call.size() - 3) + "," + c.member;
      const std::size_t end = (16u << 20) - (c.served ? 4 : 3);
      while (message.size() < end) message += c.served ? "x" : (message.back() == '[' ? "1" : ",1");
      message += c.served ? "\"}}\n" : "]}}\n";
      ASSERT_LE(message.size() - 1, 16u << 20) << c.name;
    }
    const std::size_t base = kobtest::residentMemory();
    MemoryWatch watch;
    std::string replies;
    std::vector<ZUVI::DispatchInfoHack> answers;
    {
      std::unique_ptr<kobtest::RawSocket> peer = rawPeer(server, "json");
      EXPECT_EQ(peer->sendFor(message, 20000), message.size()) << c.name;
      // One answer, a result or an error.
      for (int round = 0; round < 400 && answers.empty(); ++round) {
        replies += peer->receive(4096, 50);
        answers = readPackets("json", replies);
      }
    }
    ASSERT_EQ(answers.size(), 1u) << c.name << ": " << replies;
    EXPECT_EQ(answers[0].type, c.served ? ZUVI::DispatchType::Result : ZUVI::DispatchType::Error)
        << c.name;
    message.clear();  // the test's own copy: only the core's memory is measured
    message.shrink_to_fit();
    Common::ReturnFreedMemory();
    const std::size_t peak = watch.peak() - std::min(watch.peak(), base);
    EXPECT_LT(peak, kMostGrowth) << c.name << ": grew by " << megabytes(peak);
    const std::size_t after = settle(base, 10000);
    EXPECT_LT(after, base + kMostLeft) << c.name;
    good.stop();
    EXPECT_LT(good.longest(), kMostWait) << c.name;
    EXPECT_EQ(good.failed(), 0) << c.name;
  }
}

// A JSON peer pipelines slow calls for five seconds without reading an
// answer, then closes: its reading is held at the connection's bounds,
// the calls it had not started are dropped when it goes, and the good
// client is served in turn with it throughout and after.
TEST(PeerBounds, PipelinedCallsOfAPeerThatGoesAreDropped) {
  ServingCore server;
  GoodClient good(server);
  const std::string call = sleepCall("json", server.calculator->getId(), 5, 7);
  std::string burst;
  for (int i = 0; i < 1000; ++i) burst += call;
  const std::size_t base = kobtest::residentMemory();
  MemoryWatch watch;
  int started = 0;
  {
    std::unique_ptr<kobtest::RawSocket> peer = rawPeer(server, "json");
    const Clock::time_point until = Clock::now() + std::chrono::seconds(5);
    std::size_t sent = 0;
    while (Clock::now() < until) {
      const int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
      const std::size_t put = peer->sendFor(burst, std::max(left, 1));
      sent += put;
      if (put < burst.size() && Clock::now() < until) {
        // Held: the rest of the time passes without the server reading.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    RecordProperty("bytes pipelined", static_cast<int>(sent));
    started = server.calculator->sleeps.load();
  }
  EXPECT_GT(started, 100);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const int afterClose = server.calculator->sleeps.load() - started;
  // Only calls that were running, or about to start on a dispatcher thread
  // that had taken them, may still begin.
  EXPECT_LE(afterClose, 16) << "of the peer's calls ran after it had gone";
  const std::size_t peak = watch.peak() - std::min(watch.peak(), base);
  EXPECT_LT(peak, kMostGrowth) << "grew by " << megabytes(peak);
  const std::size_t after = settle(base, 10000);
  EXPECT_LT(after, base + kMostLeft);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  good.stop();
  EXPECT_LT(good.longest(), kMostWait);
  EXPECT_EQ(good.failed(), 0);
}

// A large binary body arriving fast is read a part at a time: the reactor
// serves the good client's connection in between.
TEST(PeerBounds, ALargeBodyStreamingInHoldsUpNoOtherClient) {
  ServingCore server;
  GoodClient good(server);
  // A notification for object 0 (which nobody serves), 48 MiB long.
  std::string packet = callPacket("binary", 0, 2, "poke", 0, [](ZUVI::IPacketInserter& arguments) {
    arguments.insertInt(0, 1);
  });
  const std::uint32_t total = 48 * kMiB;
  packet.resize(total, '\0');
  BinaryEncoding::writeHeader(reinterpret_cast<unsigned char*>(packet.data()), total);
  const std::size_t base = kobtest::residentMemory();
  for (int round = 0; round < 2; ++round) {
    std::unique_ptr<kobtest::RawSocket> peer = rawPeer(server, "binary");
    EXPECT_EQ(peer->sendFor(packet, 20000), packet.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // The test's own copy of the packet goes back too: only the core's
  // memory is measured.
  packet.clear();
  packet.shrink_to_fit();
  Common::ReturnFreedMemory();
  EXPECT_LT(settle(base, 10000), base + kMostLeft);
  good.stop();
  EXPECT_LT(good.longest(), kMostWait);
  EXPECT_EQ(good.failed(), 0);
}

}  // namespace
}  // namespace zuviconntest
