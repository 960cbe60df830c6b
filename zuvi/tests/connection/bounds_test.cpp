// What a peer can make a listening core hold, measured from /proc: peers
// that send many small calls or notifications and never read the answers,
// JSON calls whose values make trees of every size, one that pipelines slow
// calls and then goes away, one that streams a large body, peers that leave
// messages unfinished, many that leave together holding large unfinished
// packets or unread answers, many peers that together would hold more
// than the process's budget, and many that each keep within every bound
// but together would hold it up: quiet ones, and ones that keep moving;
// honest clients whose large calls together fill the budget while they are
// served. The core's memory stays bounded and returns
// once the peers are gone, calls not started when their peer left are
// dropped, a large call is answered however long its method runs, and a good
// client on another connection is answered within two seconds throughout, also
// while large calls run. A connection's small calls are served past its large
// call held back.
//
// The server is a core of this process: its resident memory is the
// process's, and the raw peers hold theirs in the kernel.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "binenc/bytebufferpool.h"
#include "binenc/header.h"
#include "common/freedmemory.h"
#include "common/largeblocks.h"
#include "connection/memorybudget.h"
#include "handshaketexts.h"
#include "testing/logcapture.h"
#include "servingcore.h"
#include "testing/delayproxy.h"
#include "testing/eventually.h"
#include "testing/processprobes.h"
#include "testing/rawsocket.h"
#include "wirepackets.h"
#include "zuvi/connection.h"
#include "zuvi/remoteinvocationcontext.h"
#include "zuvicoretest/calculator.h"

namespace zuviconntest {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMiB = 1 << 20;

// Growth allowed while a peer misbehaves, and left after it has gone.
constexpr std::size_t kMostGrowth = 64 * kMiB;
constexpr std::size_t kMostLeft = 16 * kMiB;
// The longest a good client may wait for an answer. It waits 10 to 120 ms
// while the bad peers of these tests hold the core, but a process starved
// of processors waits longer whatever the peers do: 1.3 s once in 480 runs
// at a load of 20 to 25 on 8 processors, 1.4 to 1.7 s when given a
// twentieth of one. The faults this guards against held it 2 to 7 s.
constexpr auto kMostWait = std::chrono::milliseconds(2000);
// How long a 16 MiB message may take to send, and then to answer, on a
// loaded sanitized run: only a failing case waits this long.
constexpr int kLargeMessageMs = 120000;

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
  // Forgets the calls so far: longest() covers the calls from now on.
  void reset() { longestMs = 0; }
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

// Samples `reading` (by default the resident memory) until it is let go;
// keeps the highest.
class MemoryWatch {
 public:
  explicit MemoryWatch(std::function<std::size_t()> reading = kobtest::residentMemory)
      : highest(reading()) {
    thread = std::thread([this, reading = std::move(reading)] {
      while (!stopping) {
        highest = std::max(highest.load(), reading());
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

// What the process holds beside what it keeps for reuse: its resident memory
// once its allocator has handed back what it kept of freed memory, less the
// idle blocks kept for the next calls and packets (Common::LargeBlocks, the
// binary encoding's buffer pools). The README counts both beside the budget,
// as a part that does not grow with it: where many peers' messages are given
// up at once, what they freed stays with the allocator until the returner's
// next hand-back (up to half a second later), beside the messages let in
// after them.
std::size_t heldBeyondKept() {
  ::malloc_trim(0);
  const std::size_t kept =
      Common::LargeBlocks::idleBytes() + BinaryEncoding::ByteBufferPool::idleBytes();
  const std::size_t resident = kobtest::residentMemory();
  return resident - std::min(resident, kept);
}

// Runs `peer(i)` for i from 0 to count - 1, each on a thread of its own, all
// at once; returns how far the resident memory grew meanwhile at its
// highest.
std::size_t growthWhileEach(int count, const std::function<void(int)>& peer) {
  const std::size_t base = kobtest::residentMemory();
  MemoryWatch watch;
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) threads.emplace_back(peer, i);
  for (std::thread& thread : threads) thread.join();
  return watch.peak() - std::min(watch.peak(), base);
}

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

// Reads what `peer` is sent until `count` packets have come, it closed or
// `ms` passed; their dispatch headers.
std::vector<ZUVI::DispatchInfoHack> awaitAnswers(kobtest::RawSocket& peer,
                                                 const std::string& encoding, std::size_t count,
                                                 int ms) {
  const Clock::time_point until = Clock::now() + std::chrono::milliseconds(ms);
  std::string bytes;
  std::vector<ZUVI::DispatchInfoHack> answers;
  while (answers.size() < count && !peer.closedByPeer() && Clock::now() < until) {
    bytes += peer.receive(4096, 50);
    answers = readPackets(encoding, bytes);
  }
  return answers;
}

// The captured lines of `log` that hold `text`.
std::size_t linesWith(kobtest::LogCapture& log, const std::string& text) {
  std::size_t count = 0;
  for (const auto& line : log.lines()) count += line.message.find(text) != std::string::npos;
  return count;
}

std::string megabytes(std::size_t bytes) {
  return std::to_string(bytes / kMiB) + "." + std::to_string(bytes % kMiB * 10 / kMiB) + " MiB";
}

// Raw peers that each send a message of their own from one thread, without
// waiting on any: first `burst` bytes of it, then `group` bytes every
// `periodMs` (a peer that never stays still), up to `end` bytes of it, and
// then nothing; until stopped. With a `sendBuffer` (bytes; 0: the system's)
// what a peer has sent is what the core has read of it but for that and
// what the core's side of the connection keeps unread (its receive buffer:
// some 600 KiB on loopback while the core reads nothing). atTheirEnds()
// tells how many have sent up to their ends.
class Tricklers {
 public:
  struct Peer {
    std::unique_ptr<kobtest::RawSocket> socket;
    std::string message;
    std::size_t end;
    std::size_t sent = 0;
  };
  Tricklers(std::vector<Peer> all, std::size_t burst, std::size_t group, int periodMs,
            int sendBuffer = 0)
      : peers(std::move(all)) {
    if (sendBuffer != 0) {
      for (const Peer& peer : peers) {
        EXPECT_EQ(
            ::setsockopt(peer.socket->fd(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer),
            0);
      }
    }
    thread = std::thread([this, burst, group, periodMs] {
      for (std::size_t most = burst; !stopping; most = group) {
        for (Peer& peer : peers) {
          const std::size_t until = std::min(peer.end, peer.sent + most);
          const bool before = peer.sent == peer.end;
          while (peer.sent < until) {
            const ssize_t put = ::send(peer.socket->fd(), peer.message.data() + peer.sent,
                                       until - peer.sent, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (put <= 0) break;
            peer.sent += std::size_t(put);
          }
          if (!before && peer.sent == peer.end) ++ended;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(periodMs));
      }
    });
  }
  ~Tricklers() { stop(); }
  std::size_t atTheirEnds() const { return ended.load(); }
  void stop() {
    stopping = true;
    if (thread.joinable()) thread.join();
  }

 private:
  std::vector<Peer> peers;
  std::atomic<std::size_t> ended{0};
  std::atomic<bool> stopping{false};
  std::thread thread;
};

// A client core speaking only `encoding`, with the given invocation time-out.
Common::SmartPtr<ZUVI::ICore> clientCoreOf(const std::string& encoding, int invocationTimeout) {
  Common::SmartPtr<ZUVI::IConfig> config(ZUVI::ICore::standardConfig());
  config->setInvocationTimeout(invocationTimeout);
  config->setBinaryAllowed(encoding == "binary");
  config->setJSONAllowed(encoding == "json");
  return Common::SmartPtr<ZUVI::ICore>(ZUVI::ICore::createInstance(nullptr, config.get()));
}

// Whether `calc` echoes a text of `size` bytes; the failure, if any, in
// `failure`.
bool echoes(zuvicoretest::ICalculator& calc, std::size_t size, std::string& failure) {
  const std::string text(size, 'e');
  try {
    return calc.echoText(text.c_str()) == text;
  } catch (const std::exception& e) {
    failure = e.what();
    return false;
  }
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
      EXPECT_EQ(peer->sendFor(message, kLargeMessageMs), message.size()) << c.name;
      // Waits for one answer, a result or an error, as long as parsing the
      // message may take on a loaded sanitized run.
      const Clock::time_point until = Clock::now() + std::chrono::milliseconds(kLargeMessageMs);
      while (answers.empty() && Clock::now() < until) {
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

// Calls whose arguments parse into trees of every size: records as the
// service's own calls carry them (80 branch records, 15 KB, make a tree
// about eight times their text) are served; a tree beyond the bound is
// answered with an error, as its request id is known. The connection
// serves on either way.
TEST(PeerBounds, JsonCallsAreAnsweredWhateverTheirTrees) {
  const std::string branch =
      R"({"active":true,"authId":3,"ctime":"2024-05-17 13:45:12","head":50017,"id":20,)"
      R"("info":{"author":"planner17","comment":"monthly figures of region 17"},)"
      R"("name":"scenario-17","parentRev":{"branch":2,"rev":151}})";
  struct Case {
    std::string name;
    std::string item;  // repeated in an array member of the call
    int count;
    bool served;
  };
  const Case cases[] = {
      {"80 branch records", branch, 80, true},
      {"a record", branch, 1, true},
      {"30 000 empty arrays", "[]", 30000, false},
  };
  ServingCore server;
  std::unique_ptr<kobtest::RawSocket> peer = rawPeer(server, "json");
  int requestId = 2;
  for (const Case& c : cases) {
    using Tables = zuvicoretest::CalculatorTables;
    const std::string call =
        callPacket("json", server.calculator->getId(), Tables::add.methodId,
                   Tables::add.methodName, requestId, [](ZUVI::IPacketInserter& arguments) {
                     arguments.pushFieldNames(Tables::add_arguments);
                     arguments.insertInt(0, 40);
                     arguments.insertInt(1, 2);
                     arguments.popFieldNames();
                   });
    // {"payload":{...}}\n: the member goes in before the last two braces.
    std::string message = call.substr(0, call.size() - 3) + ",\"more\":[";
    for (int i = 0; i < c.count; ++i) message += (i == 0 ? "" : ",") + c.item;
    message += "]}}\n";
    ASSERT_TRUE(peer->send(message)) << c.name;
    std::string replies;
    std::vector<ZUVI::DispatchInfoHack> answers;
    for (int round = 0; round < 400 && answers.empty() && !peer->closedByPeer(); ++round) {
      replies += peer->receive(4096, 50);
      answers = readPackets("json", replies);
    }
    ASSERT_EQ(answers.size(), 1u) << c.name << ": " << replies;
    EXPECT_EQ(answers[0].type, c.served ? ZUVI::DispatchType::Result : ZUVI::DispatchType::Error)
        << c.name;
    EXPECT_EQ(c.served ? answers[0].result.completionHandlerId
                       : answers[0].error.completionHandlerId,
              requestId)
        << c.name;
    ++requestId;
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
  // The server's own word that it saw the peer go (a line of the
  // connection's), captured from just before the peer closes.
  std::optional<kobtest::LogCapture> closes;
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
    closes.emplace("ZUVI.Core.Connection", log4cxx::Level::getTrace());
  }
  // Calls go on starting until the server has seen the close, which on a
  // loaded machine can be a while after the peer made it: count from then.
  ASSERT_TRUE(kobtest::eventually([&] {
    return linesWith(*closes, "onClose[") + linesWith(*closes, "onError[") > 0;
  }, std::chrono::minutes(1)));
  const int started = server.calculator->sleeps.load();
  closes.reset();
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

// Many peers each hold a large unfinished packet, then leave together:
// what they held is let go and handed back off the network threads, so
// that the good client's calls go on meanwhile, and the core's memory comes
// back near where it was.
TEST(PeerBounds, PeersLeavingLargeUnfinishedPacketsTogetherHoldUpNoOtherClient) {
  constexpr int kPeers = 32;
  constexpr std::uint32_t kPacket = 16 * kMiB;
  // Time enough for every peer to send all but a byte on a loaded machine,
  // within the messages' deadline.
  ServingCore server(60000, [](ZUVI::IConfig& config) { config.setInvocationTimeout(60000); });
  GoodClient good(server);
  std::string unfinished(kPacket - 1, '\0');
  BinaryEncoding::writeHeader(reinterpret_cast<unsigned char*>(unfinished.data()), kPacket);
  const std::size_t base = kobtest::residentMemory();
  std::vector<std::unique_ptr<kobtest::RawSocket>> peers;
  for (int i = 0; i < kPeers; ++i) peers.push_back(rawPeer(server, "binary"));
  std::vector<std::thread> senders;
  for (auto& peer : peers) {
    senders.emplace_back([&] { EXPECT_EQ(peer->sendFor(unfinished, 60000), unfinished.size()); });
  }
  for (std::thread& sender : senders) sender.join();
  // Until the core has read what it takes in: its memory no longer grows.
  std::size_t held = kobtest::residentMemory();
  for (const Clock::time_point until = Clock::now() + std::chrono::seconds(30);
       Clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::size_t now = kobtest::residentMemory();
    if (now < held + kMiB) break;
    held = now;
  }
  RecordProperty("held by the peers", megabytes(held - std::min(held, base)));
  EXPECT_GE(held, base + 4 * kPacket);
  good.reset();
  for (auto& peer : peers) peer->close();
  const std::size_t after = settle(base, 20000);
  EXPECT_LT(after, base + kMostLeft) << megabytes(after - std::min(after, base)) << " left";
  good.stop();
  RecordProperty("longest call while they left, ms", static_cast<int>(good.longest().count()));
  EXPECT_LT(good.longest(), kMostWait);
  EXPECT_EQ(good.failed(), 0);
}

// Peers that never read fill their connections' write queues with answers
// under a mebibyte each, and then leave: the calls still queued for the
// pool are dropped and let go, and the memory comes back all the same.
TEST(PeerBounds, AnswersLeftUnreadAreHandedBackWhenTheirPeersGo) {
  constexpr int kPeers = 16;
  for (const std::string encoding : {"binary", "json"}) {
    ServingCore server;
    std::string calls;
    using Tables = zuvicoretest::CalculatorTables;
    const std::string text(512 << 10, 't');
    for (int i = 0; i < 24; ++i) {
      calls += callPacket(encoding, server.calculator->getId(), Tables::echoText.methodId,
                          Tables::echoText.methodName, 2 + i,
                          [&](ZUVI::IPacketInserter& arguments) {
                            arguments.pushFieldNames(Tables::echoText_arguments);
                            arguments.insertString(0, text);
                            arguments.popFieldNames();
                          });
    }
    const std::size_t base = kobtest::residentMemory();
    {
      std::vector<kobtest::RawSocket> peers;
      for (int i = 0; i < kPeers; ++i) {
        peers.push_back(kobtest::RawSocket::connectTo(server.uri, 4096));
        ASSERT_TRUE(peers.back().send(zuvitest::handshakeRequest(encoding)));
      }
      std::vector<std::thread> senders;
      for (auto& peer : peers) senders.emplace_back([&] { peer.sendFor(calls, 3000); });
      for (std::thread& sender : senders) sender.join();
      // Until the answers wait: the core holds several megabytes per peer.
      const std::size_t held = base + kPeers * 4 * kMiB;
      EXPECT_GE(kobtest::awaitValue(kobtest::residentMemory,
                                    [&](std::size_t now) { return now >= held; },
                                    std::chrono::seconds(30)),
                held)
          << encoding;
    }
    // Nothing of theirs is held any longer: no call, reply or message.
    EXPECT_TRUE(kobtest::eventually([] { return ZUVI::MemoryBudget::process().held() == 0; }))
        << encoding << ": " << ZUVI::MemoryBudget::process().held() << " bytes still counted";
    // The allocator keeps some of what the threads that served sixteen
    // connections used (7 to 11 MiB here even after a hand-back on the
    // spot), and what goes after the returner's last hand-back waits for
    // its next: 12 to 16 MiB are left on a loaded machine, once 24.1. A
    // burst not handed back leaves over 100 MiB; the bound lies halfway.
    constexpr std::size_t kMostLeftByTheBurst = 48 * kMiB;
    const std::size_t after = kobtest::awaitValue(
        kobtest::residentMemory, [&](std::size_t now) { return now < base + kMostLeftByTheBurst; },
        std::chrono::seconds(20));
    EXPECT_LT(after, base + kMostLeftByTheBurst)
        << encoding << ": " << megabytes(after - std::min(after, base)) << " left";
  }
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

// A call at or beyond the bound on calls in service whose method runs
// longer than the invocation time-out is answered: its connection is held
// meanwhile, but a peer whose call is being served stalls nobody, and only
// a stalling peer is closed.
TEST(PeerBounds, ALargeCallWhoseMethodOutlastsTheInvocationTimeOutIsAnswered) {
  struct Case {
    std::string name;
    std::string encoding;
    std::size_t size;
  };
  const Case cases[] = {
      {"binary, 8 MiB", "binary", 8 * kMiB},
      {"JSON, 9 MiB", "json", 9 * kMiB},
      {"binary, 60 MiB", "binary", 60 * kMiB},
  };
  // Its messages may take up to the connect time-out to arrive, however
  // loaded the machine.
  ServingCore server(60000, [](ZUVI::IConfig& config) { config.setInvocationTimeout(500); });
  for (const Case& c : cases) {
    const std::string call =
        padded(c.encoding, sleepCall(c.encoding, server.calculator->getId(), 1500, 9), c.size);
    std::unique_ptr<kobtest::RawSocket> peer = rawPeer(server, c.encoding);
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(peer->sendFor(call, 20000), call.size()) << c.name;
    const std::vector<ZUVI::DispatchInfoHack> answers =
        awaitAnswers(*peer, c.encoding, 1, 20000);
    EXPECT_EQ(answers.size(), 1u) << c.name << (peer->closedByPeer() ? ": closed" : "");
    if (answers.size() != 1) continue;
    EXPECT_EQ(answers[0].type, ZUVI::DispatchType::Result) << c.name;
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1500)) << c.name;
  }
}

// A message begun and never ended is given up once it has been read for
// the longer of the invocation and connect time-outs (here 1 s): its call
// is answered with an error that says so, and its rest must then keep
// coming and end within the deadline again, so its connection is closed,
// with a WARN line, once the rest has not ended in time: a small binary
// packet, a large one, and a JSON message.
TEST(PeerBounds, AMessageLeftUnfinishedIsClosedAtItsDeadline) {
  ServingCore server(1000, [](ZUVI::IConfig& config) { config.setInvocationTimeout(500); });
  GoodClient good(server);
  kobtest::LogCapture warnings("ZUVI.Core.Connection", log4cxx::Level::getWarn());
  const int id = server.calculator->getId();
  struct Case {
    std::string name;
    std::string encoding;
    std::string bytes;  // all that is sent
  };
  const Case cases[] = {
      {"a small binary packet", "binary",
       padded("binary", sleepCall("binary", id, 1, 2), 1000).substr(0, 100)},
      {"a large binary packet", "binary",
       padded("binary", sleepCall("binary", id, 1, 2), 16 * kMiB).substr(0, 2 * kMiB)},
      {"a JSON message", "json",
       padded("json", sleepCall("json", id, 1, 2), 100000).substr(0, 90000)},
  };
  // All begun at once; each ends by its own deadline.
  std::vector<std::unique_ptr<kobtest::RawSocket>> peers;
  const Clock::time_point start = Clock::now();
  for (const Case& c : cases) {
    peers.push_back(rawPeer(server, c.encoding));
    EXPECT_EQ(peers.back()->sendFor(c.bytes, 5000), c.bytes.size()) << c.name;
  }
  for (std::size_t i = 0; i < peers.size(); ++i) {
    std::string answer;
    EXPECT_TRUE(peers[i]->awaitClose(10000, &answer)) << cases[i].name;
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1000)) << cases[i].name;
    const std::vector<ZUVI::DispatchInfoHack> answers = readPackets(cases[i].encoding, answer);
    ASSERT_EQ(answers.size(), 1u) << cases[i].name;
    EXPECT_EQ(answers[0].type, ZUVI::DispatchType::Error) << cases[i].name;
    const std::string text(answers[0].error.errorMsg.begin(), answers[0].error.errorMsg.end());
    EXPECT_NE(text.find("did not arrive within 1000 ms of its start"), std::string::npos)
        << cases[i].name << ": " << text;
  }
  EXPECT_EQ(linesWith(warnings, "the rest of a message given up did not end within 1000 ms"), 3u);
  good.stop();
  EXPECT_LT(good.longest(), kMostWait);
  EXPECT_EQ(good.failed(), 0);
}

// Peers that each announce a large binary packet (15 MiB) and send all of
// it but its last byte: the process reads no more of them at once than its
// budget (here 64 MiB) holds, the others wait unread, so its memory stays
// within the budget; small calls of other connections go on. And as they
// leave together, letting the waiting ones in to be read to their end, the
// memory the first ones let go is what the others fill: it stays within the
// budget then too.
TEST(PeerBounds, UnfinishedLargePacketsOfManyPeersStayWithinTheBudget) {
  static constexpr int kBudgetMiB = 64;
  constexpr int kPeers = 32;
  ServingCore server(20000, [](ZUVI::IConfig& config) {
    config.setInvocationTimeout(20000);
    config.setPeerMemoryBudget(kBudgetMiB);
  });
  GoodClient good(server);
  std::string packet = padded("binary", sleepCall("binary", 0, 1, 0), 15 * kMiB);
  packet.pop_back();
  std::vector<std::unique_ptr<kobtest::RawSocket>> peers;
  for (int i = 0; i < kPeers; ++i) peers.push_back(rawPeer(server, "binary"));
  std::atomic<std::size_t> sent{0};
  const std::size_t base = kobtest::residentMemory();
  MemoryWatch watch;
  std::vector<std::thread> senders;
  for (int i = 0; i < kPeers; ++i) {
    senders.emplace_back([&, i] { sent += peers[i]->sendFor(packet, 3000); });
  }
  for (std::thread& sender : senders) sender.join();
  RecordProperty("bytes sent", std::to_string(sent.load()));
  peers.clear();
  // What they held is let go.
  EXPECT_TRUE(kobtest::eventually([] { return ZUVI::MemoryBudget::process().held() < kMiB; }));
  const std::size_t peak = watch.peak() - std::min(watch.peak(), base);
  RecordProperty("growth", megabytes(peak));
  // Beside the budget: what the connections, the good client and the
  // first bytes of each message waiting take.
  EXPECT_LT(peak, std::size_t(kBudgetMiB + 8) * kMiB) << "grew by " << megabytes(peak);
  good.stop();
  EXPECT_LT(good.longest(), kMostWait);
  EXPECT_EQ(good.failed(), 0);
}

// Peers that pipeline calls with large answers and never read them: each
// stays within its own connection's bounds, but together they would hold
// more than the process's budget (here 24 MiB). The ones whose answers have
// waited longest are closed, the first one among them, so the memory stays
// within the budget, and the good client is answered throughout.
TEST(PeerBounds, PeersThatNeverReadAreClosedLongestStalledFirstBeyondTheBudget) {
  static constexpr int kBudgetMiB = 24;
  constexpr int kPeers = 12;
  ServingCore server(20000, [](ZUVI::IConfig& config) {
    config.setInvocationTimeout(30000);
    config.setPeerMemoryBudget(kBudgetMiB);
  });
  GoodClient good(server);
  kobtest::LogCapture warnings("ZUVI.Core.Connection", log4cxx::Level::getWarn());
  using Tables = zuvicoretest::CalculatorTables;
  const std::string text(512 * 1024, 't');
  std::string calls;
  for (int i = 0; i < 24; ++i) {
    calls += callPacket("binary", server.calculator->getId(), Tables::echoText.methodId,
                        Tables::echoText.methodName, i + 2, [&](ZUVI::IPacketInserter& arguments) {
                          arguments.pushFieldNames(Tables::echoText_arguments);
                          arguments.insertString(0, text);
                          arguments.popFieldNames();
                        });
  }
  std::vector<std::unique_ptr<kobtest::RawSocket>> peers;
  for (int i = 0; i < kPeers; ++i) peers.push_back(rawPeer(server, "binary"));
  // One after the other, so that the first has stalled longest.
  const std::size_t peak = growthWhileEach(kPeers, [&](int i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200 * i));
    peers[i]->sendFor(calls, 3000);
  });
  EXPECT_TRUE(peers[0]->awaitClose(10000)) << "the first peer, stalled longest, was not closed";
  RecordProperty("growth", megabytes(peak));
  EXPECT_LT(peak, std::size_t(kBudgetMiB + 40) * kMiB) << "grew by " << megabytes(peak);
  EXPECT_GE(linesWith(warnings, "peer memory budget"), 1u);
  peers.clear();
  good.stop();
  EXPECT_LT(good.longest(), kMostWait);
  EXPECT_EQ(good.failed(), 0);
}

// Many JSON peers each send the first 1 MiB + 64 KiB of a call and then
// nothing, more than the budget (here 16 MiB) holds: a message waiting for
// room holds only its first part, and those let in that then stay still
// make room, so that another client's large calls, binary and JSON, are
// answered while the quiet peers stay, and the memory stays within the
// budget.
TEST(PeerBounds, QuietPeersHoldingPartsOfLargeMessagesHoldUpNoLargeCall) {
  static constexpr int kBudgetMiB = 16;
  constexpr int kPeers = 40;
  ServingCore server(60000, [](ZUVI::IConfig& config) {
    config.setInvocationTimeout(60000);
    config.setPeerMemoryBudget(kBudgetMiB);
  });
  GoodClient good(server);
  const std::string part =
      padded("json", sleepCall("json", server.calculator->getId(), 1, 2), 4 * kMiB)
          .substr(0, kMiB + 64 * 1024);
  std::vector<Tricklers::Peer> quiet;
  for (int i = 0; i < kPeers; ++i) quiet.push_back({rawPeer(server, "json"), part, part.size()});
  const std::size_t base = kobtest::residentMemory();
  MemoryWatch watch;
  Tricklers sending(std::move(quiet), part.size(), part.size(), 10);
  // The large calls come once the quiet peers fill the budget: their
  // messages wait for room.
  ASSERT_TRUE(kobtest::eventually([] { return ZUVI::MemoryBudget::process().waitingSteps() != 0; }));
  for (const std::string encoding : {"binary", "json"}) {
    Common::SmartPtr<ZUVI::ICore> core = clientCoreOf(encoding, 20000);
    std::string failure;
    EXPECT_TRUE(echoes(*server.stubFrom(core.get()), 2 * kMiB, failure))
        << encoding << ": " << failure;
    core->shutdown(false);
  }
  const std::size_t peak = watch.peak() - std::min(watch.peak(), base);
  RecordProperty("growth", megabytes(peak));
  // Beside the budget: the large calls' own copies in this process (each
  // call's text, its packet, the answer's packet and text, in two
  // encodings) and what the allocator keeps of them. Unbounded, the quiet
  // peers alone would hold 42 MiB here.
  EXPECT_LT(peak, std::size_t(kBudgetMiB + 24) * kMiB) << "grew by " << megabytes(peak);
  sending.stop();
  good.stop();
  EXPECT_LT(good.longest(), kMostWait);
  EXPECT_EQ(good.failed(), 0);
}

// Many JSON peers each send the first 64 KiB + 16 bytes of a call and then
// a byte every 50 ms, never still and within every bound, more of them
// than the budget (here 64 MiB) holds mebibytes: each holds what it sent,
// not room it never fills, so that another client's 2 MiB calls, binary
// and JSON, are answered within the default time-out beside them, and no
// connection is closed for the budget.
TEST(PeerBounds, TricklingPeersHoldUpNoLargeCall) {
  static constexpr int kBudgetMiB = 64;
  constexpr int kPeers = 80;
  ServingCore server(60000, [](ZUVI::IConfig& config) {
    config.setInvocationTimeout(60000);
    config.setPeerMemoryBudget(kBudgetMiB);
  });
  kobtest::LogCapture warnings("ZUVI.Core.Connection", log4cxx::Level::getWarn());
  const std::string message =
      padded("json", sleepCall("json", server.calculator->getId(), 1, 2), 4 * kMiB);
  std::vector<Tricklers::Peer> trickling;
  for (int i = 0; i < kPeers; ++i) {
    trickling.push_back({rawPeer(server, "json"), message, message.size()});
  }
  Tricklers sending(std::move(trickling), 64 * 1024 + 16, 1, 50);
  ASSERT_TRUE(kobtest::eventually([] {
    return ZUVI::MemoryBudget::process().held() >= kPeers * (64 * 1024 + 16);
  }));
  for (const std::string encoding : {"binary", "json"}) {
    Common::SmartPtr<ZUVI::ICore> core = clientCoreOf(encoding, 5000);
    Common::SmartPtr<zuvicoretest::ICalculator> calc = server.stubFrom(core.get());
    for (int i = 0; i < 3; ++i) {
      std::string failure;
      EXPECT_TRUE(echoes(*calc, 2 * kMiB, failure)) << encoding << " call " << i << ": " << failure;
    }
    core->shutdown(false);
  }
  sending.stop();
  EXPECT_EQ(linesWith(warnings, "peer memory budget"), 0u);
}

// Two far clients, a round trip of 400 ms away behind a delaying proxy (a
// window of 64 KiB each 200 ms), and a near one each send a call of 1 MiB
// at once into a budget (here 5 MiB) that lets one in at a time (a call in
// service holds its message and three times as much beside it): a far
// client that keeps sending moves only every 200 ms, and needs a round trip
// to move again once its room is lent, yet is not taken for stalled, so
// none is closed and every call is answered in turn.
TEST(PeerBounds, FarClientsThatKeepSendingAreNotEvicted) {
  ServingCore server(60000, [](ZUVI::IConfig& config) {
    config.setInvocationTimeout(60000);
    config.setPeerMemoryBudget(5);
  });
  kobtest::LogCapture warnings("ZUVI.Core.Connection", log4cxx::Level::getWarn());
  kobtest::DelayProxy far(server.uri, 200);
  const std::string call = padded("binary", sleepCall("binary", server.calculator->getId(), 1, 3), kMiB);
  const std::string handshake = zuvitest::handshakeRequest("binary");
  const std::string accepted = zuvitest::handshakeAccepted("binary");
  const std::string uris[] = {far.uri(), far.uri(), server.uri};
  std::vector<std::string> outcomes(3);
  std::vector<std::thread> callers;
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&, i] {
      kobtest::RawSocket peer = kobtest::RawSocket::connectTo(uris[i]);
      if (!peer.send(handshake) || peer.receive(accepted.size(), 10000) != accepted) {
        outcomes[i] = "no handshake";
        return;
      }
      if (peer.sendFor(call, kLargeMessageMs) != call.size()) {
        outcomes[i] = "its call was not taken";
        return;
      }
      const std::vector<ZUVI::DispatchInfoHack> answers =
          awaitAnswers(peer, "binary", 1, kLargeMessageMs);
      outcomes[i] = answers.size() == 1 && answers[0].type == ZUVI::DispatchType::Result
                        ? "answered"
                        : peer.closedByPeer() ? "closed" : "unanswered";
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(outcomes, (std::vector<std::string>{"answered", "answered", "answered"}));
  EXPECT_EQ(linesWith(warnings, "peer memory budget"), 0u);
}

// Peers that keep large messages moving (a little every 20 ms), binary
// ones announcing 15 MiB and JSON ones past their first mebibyte, within a
// budget (here 32 MiB) that their whole messages would fill: they hold what
// has come, so that a client with the default time-out gets its large calls
// answered beside them, and a peer that reads a large answer steadily (16
// KiB every 30 ms) reads it to its end.
TEST(PeerBounds, MovingPeersHoldUpNoLargeCallNorASteadyReader) {
  static constexpr int kBudgetMiB = 32;
  ServingCore server(60000, [](ZUVI::IConfig& config) {
    config.setInvocationTimeout(60000);
    config.setPeerMemoryBudget(kBudgetMiB);
  });
  const int id = server.calculator->getId();
  std::vector<Tricklers::Peer> moving;
  for (const std::string encoding : {"binary", "binary", "json", "json"}) {
    const std::string message = padded(encoding, sleepCall(encoding, id, 1, 2), 15 * kMiB);
    moving.push_back({rawPeer(server, encoding), message, message.size()});
  }
  Tricklers movers(std::move(moving), kMiB + 128 * 1024, 2048, 20);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The steady reader's call, and its answer read 16 KiB at a time.
  using Tables = zuvicoretest::CalculatorTables;
  const std::string text(3 * kMiB, 'r');
  const std::string call = callPacket("json", id, Tables::echoText.methodId,
                                      Tables::echoText.methodName, 5,
                                      [&](ZUVI::IPacketInserter& arguments) {
                                        arguments.pushFieldNames(Tables::echoText_arguments);
                                        arguments.insertString(0, text);
                                        arguments.popFieldNames();
                                      });
  std::string answer;
  std::thread reader([&] {
    std::unique_ptr<kobtest::RawSocket> peer = rawPeer(server, "json");
    if (peer->sendFor(call, kLargeMessageMs) != call.size()) return;
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(kLargeMessageMs);
    while (!peer->closedByPeer() && Clock::now() < until &&
           (answer.size() < text.size() || answer.back() != '\n')) {
      answer += peer->receive(16 * 1024, 30);
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
  });
  Common::SmartPtr<ZUVI::ICore> core = clientCore(5000);
  Common::SmartPtr<zuvicoretest::ICalculator> calc = server.stubFrom(core.get());
  for (int i = 0; i < 3; ++i) {
    std::string failure;
    EXPECT_TRUE(echoes(*calc, 2 * kMiB, failure)) << "call " << i << ": " << failure;
  }
  reader.join();
  const std::vector<ZUVI::DispatchInfoHack> answers = readPackets("json", answer);
  ASSERT_EQ(answers.size(), 1u) << "the reader read " << answer.size() << " bytes";
  EXPECT_EQ(answers[0].type, ZUVI::DispatchType::Result);
  movers.stop();
  core->shutdown(false);
}

// Many peers each keep a message of 900 KiB moving to all but its end, in
// all more than the budget (here 16 MiB): only as many are read as it
// holds, the others wait with their first parts and are let in as those
// read to their ends stall and are given up, until every peer has sent all
// but the end of its message (its socket buffers hold less than that, so
// each was let in). What the process holds for them stays within the
// budget, measured beside what it keeps for reuse (heldBeyondKept), and a
// margin for its own connections and threads and the pages its allocator
// cannot hand back, those that freed blocks share with live ones: it grew
// by 16.2 to 19.5 MiB, up to 3.5 MiB more than the budget counted (250
// runs: quiet, beside six busy loops, eight at once, on two processors).
// Its resident memory grew by up to 27 MiB as messages were given up
// together, with 9 MiB that they freed kept by the allocator until its
// next hand-back and 4 MiB of idle binary buffers.
TEST(PeerBounds, ManyMovingPeersUnderAMebibyteEachStayWithinTheBudget) {
  static constexpr int kBudgetMiB = 16;
  constexpr int kPeers = 48;
  ServingCore server(60000, [](ZUVI::IConfig& config) {
    config.setInvocationTimeout(60000);
    config.setPeerMemoryBudget(kBudgetMiB);
  });
  GoodClient good(server);
  const int id = server.calculator->getId();
  std::vector<Tricklers::Peer> moving;
  for (int i = 0; i < kPeers; ++i) {
    const std::string encoding = i % 2 == 0 ? "binary" : "json";
    const std::string message = padded(encoding, sleepCall(encoding, id, 1, 2), 900 * 1024);
    moving.push_back({rawPeer(server, encoding), message, message.size() - 8});
  }
  const std::size_t base = heldBeyondKept();
  MemoryWatch watch(heldBeyondKept);
  {
    Tricklers movers(std::move(moving), 32 * 1024, 32 * 1024, 20, 16 * 1024);
    const ZUVI::MemoryBudget& budget = ZUVI::MemoryBudget::process();
    EXPECT_TRUE(kobtest::eventually(
        [&] { return movers.atTheirEnds() == kPeers && budget.waitingSteps() == 0; },
        std::chrono::seconds(60)))
        << movers.atTheirEnds() << " of " << kPeers << " peers at their ends, "
        << budget.waitingSteps() << " steps waiting for room";
  }
  const std::size_t peak = watch.peak() - std::min(watch.peak(), base);
  RecordProperty("growth", megabytes(peak));
  EXPECT_LT(peak, std::size_t(kBudgetMiB + 6) * kMiB) << "grew by " << megabytes(peak);
  good.stop();
  EXPECT_LT(good.longest(), kMostWait);
  EXPECT_EQ(good.failed(), 0);
}

// Honest clients that each send one large call at once, a quarter of the
// budget each (their messages alone fit), to a method that echoes it: what
// a call holds in service (its message, its decoded arguments, its result,
// its answer until written) counts against the budget, so the process stays
// within the budget and a margin (it grew by twice the budget before).
// Each call is answered, or refused with an error that names the budget;
// none is closed or hangs; the good client is answered throughout.
TEST(PeerBounds, LargeCallsInServiceStayWithinTheBudget) {
  static constexpr int kBudgetMiB = 64;
  constexpr int kPeers = 4;
  for (const std::string encoding : {"binary", "json"}) {
    ServingCore server(60000, [](ZUVI::IConfig& config) {
      config.setInvocationTimeout(20000);
      config.setPeerMemoryBudget(kBudgetMiB);
    });
    GoodClient good(server);
    using Tables = zuvicoretest::CalculatorTables;
    // JSON carries the text as it is: the same size on the wire.
    const std::size_t size = std::size_t(kBudgetMiB) * kMiB / 4 - 64 * 1024;
    const std::string call = callPacket(
        encoding, server.calculator->getId(), Tables::echoText.methodId,
        Tables::echoText.methodName, 9, [&](ZUVI::IPacketInserter& arguments) {
          arguments.pushFieldNames(Tables::echoText_arguments);
          arguments.insertString(0, std::string(size, 't').c_str());
          arguments.popFieldNames();
        });
    std::vector<std::unique_ptr<kobtest::RawSocket>> peers;
    for (int i = 0; i < kPeers; ++i) peers.push_back(rawPeer(server, encoding));
    std::vector<std::optional<ZUVI::DispatchInfoHack>> answers(kPeers);
    const std::size_t growth = growthWhileEach(kPeers, [&](int i) {
      if (peers[i]->sendFor(call, kLargeMessageMs) != call.size()) {
        peers[i]->awaitClose(kLargeMessageMs);  // closed while it sent
        return;
      }
      answers[i] = awaitLargeAnswer(*peers[i], encoding, size, kLargeMessageMs);
    });
    int answered = 0;
    for (int i = 0; i < kPeers; ++i) {
      ASSERT_TRUE(answers[i].has_value())
          << encoding << ": peer " << i << (peers[i]->closedByPeer() ? " closed" : " hangs");
      if (answers[i]->type == ZUVI::DispatchType::Result) {
        ++answered;
        continue;
      }
      ASSERT_EQ(answers[i]->type, ZUVI::DispatchType::Error) << encoding;
      EXPECT_NE(answers[i]->error.errorMsg.find(L"peer memory budget"), std::wstring::npos)
          << encoding << ": " << std::string(answers[i]->error.errorMsg.begin(),
                                            answers[i]->error.errorMsg.end());
    }
    RecordProperty(encoding + " answered", std::to_string(answered));
    RecordProperty(encoding + " growth", megabytes(growth));
    EXPECT_GE(answered, 1) << encoding;
    EXPECT_LT(growth, std::size_t(kBudgetMiB + 16) * kMiB) << encoding << ": grew by "
                                                           << megabytes(growth);
    good.stop();
    EXPECT_LT(good.longest(), kMostWait) << encoding;
    EXPECT_EQ(good.failed(), 0) << encoding;
  }
}

// Large calls that run long take at most half the threads of their pool:
// the good client's small calls are served by the others meanwhile, and the
// large calls that wait for a thread (their connections held at their
// bounds meanwhile) are not closed for it: answered in turn, or refused with
// an error once their callers' wait (here a second) is near its end.
//
// Each 9 MiB call is awaited, sent and answered, as long as it may take on a
// loaded machine: the connect time-out of a minute makes the message
// deadline (the longer of it and the invocation time-out) a minute too.
TEST(PeerBounds, LargeCallsLeaveThreadsForSmallCallsOfOtherConnections) {
  for (const std::string encoding : {"binary", "json"}) {
    // Four dispatcher threads.
    ServingCore server(60000, [](ZUVI::IConfig& config) { config.setInvocationTimeout(1000); });
    GoodClient good(server);
    const std::string call =
        padded(encoding, sleepCall(encoding, server.calculator->getId(), 2000, 5), 9 * kMiB);
    std::vector<std::unique_ptr<kobtest::RawSocket>> peers;
    for (int i = 0; i < 4; ++i) {
      peers.push_back(rawPeer(server, encoding));
      EXPECT_EQ(peers.back()->sendFor(call, kLargeMessageMs), call.size()) << encoding;
    }
    int answered = 0;
    for (auto& peer : peers) {
      const std::vector<ZUVI::DispatchInfoHack> answers =
          awaitAnswers(*peer, encoding, 1, kLargeMessageMs);
      EXPECT_EQ(answers.size(), 1u) << encoding << (peer->closedByPeer() ? ": closed" : "");
      if (answers.size() != 1) continue;
      if (answers[0].type == ZUVI::DispatchType::Result) {
        ++answered;
        continue;
      }
      ASSERT_EQ(answers[0].type, ZUVI::DispatchType::Error) << encoding;
      const std::string text(answers[0].error.errorMsg.begin(), answers[0].error.errorMsg.end());
      EXPECT_NE(text.find("no thread for a large call"), std::string::npos) << encoding << ": "
                                                                            << text;
    }
    // The first ones take the large calls' threads at once.
    EXPECT_GE(answered, 1) << encoding;
    good.stop();
    RecordProperty(encoding + " longest wait (ms)", std::to_string(good.longest().count()));
    EXPECT_LT(good.longest(), kMostWait) << encoding;
    EXPECT_EQ(good.failed(), 0) << encoding;
  }
}

// A connection whose large calls are held back, as a service holds back a
// client whose commit waits for room: its large call, larger than the
// connection's bound on bytes in service, waits in the queue, while the
// small calls its peer sends behind it (on the same object) are read and
// answered. The large call has not started meanwhile; it is served once the
// hold ends.
TEST(PeerBounds, SmallCallsGoPastTheirConnectionsLargeCallHeldBack) {
  using Tables = zuvicoretest::CalculatorTables;
  for (const std::string encoding : {"binary", "json"}) {
    // A held call is refused 18 s after its first byte.
    ServingCore server(60000, [](ZUVI::IConfig& config) { config.setInvocationTimeout(30000); });
    const int calculator = server.calculator->getId();
    std::promise<Common::SmartPtr<ZUVI::IConnection>> holding;
    server.calculator->duringEcho = [&holding] {
      Common::SmartPtr<ZUVI::IConnection> connection(
          ZUVI::IRemoteInvocationContext::current()->getConnection());
      connection->holdLargeCalls(3600 * 1000);
      holding.set_value(connection);
    };
    const auto call = [&](const ZUVI::MethodInfo& method, const ZUVI::FieldNames& names,
                          int requestId) {
      return callPacket(encoding, calculator, method.methodId, method.methodName, requestId,
                        [&](ZUVI::IPacketInserter& arguments) {
                          arguments.pushFieldNames(names);
                          arguments.insertInt(0, requestId);
                          if (method.methodId == Tables::add.methodId) arguments.insertInt(1, 1);
                          arguments.popFieldNames();
                        });
    };
    std::unique_ptr<kobtest::RawSocket> peer = rawPeer(server, encoding);
    ASSERT_TRUE(peer->send(call(Tables::echo, Tables::echo_arguments, 1)));
    ASSERT_EQ(awaitAnswers(*peer, encoding, 1, kLargeMessageMs).size(), 1u) << encoding;
    Common::SmartPtr<ZUVI::IConnection> connection = holding.get_future().get();
    const std::string large = padded(encoding, sleepCall(encoding, calculator, 0, 2), 9 * kMiB);
    const std::string small =
        call(Tables::add, Tables::add_arguments, 3) + call(Tables::add, Tables::add_arguments, 4);
    ASSERT_EQ(peer->sendFor(large + small, kLargeMessageMs), large.size() + small.size());
    const std::vector<ZUVI::DispatchInfoHack> before =
        awaitAnswers(*peer, encoding, 2, kLargeMessageMs);
    ASSERT_EQ(before.size(), 2u) << encoding;
    std::vector<int> answered;
    for (const ZUVI::DispatchInfoHack& answer : before) {
      EXPECT_EQ(answer.type, ZUVI::DispatchType::Result) << encoding;
      answered.push_back(answer.result.completionHandlerId);
    }
    std::sort(answered.begin(), answered.end());  // served side by side
    EXPECT_EQ(answered, (std::vector<int>{3, 4})) << encoding;
    EXPECT_EQ(server.calculator->sleeps.load(), 0) << encoding << ": the held call started";
    connection->holdLargeCalls(0);
    const std::vector<ZUVI::DispatchInfoHack> after =
        awaitAnswers(*peer, encoding, 1, kLargeMessageMs);
    ASSERT_EQ(after.size(), 1u) << encoding;
    EXPECT_EQ(after[0].type, ZUVI::DispatchType::Result) << encoding;
    EXPECT_EQ(after[0].result.completionHandlerId, 2) << encoding;
    EXPECT_EQ(server.calculator->sleeps.load(), 1) << encoding;
  }
}

}  // namespace
}  // namespace zuviconntest
