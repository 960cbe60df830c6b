// What a serving process in a process of its own really holds (its peak
// resident memory, VmHWM) against peers under a small peer memory budget:
// honest clients whose large calls carry text arguments, which take four
// times their message once decoded and are copied by the method, and JSON
// peers that each send part of a message, wait until it is given up and
// then drain its rest, beside honest clients and new connections. The
// process stays within its budget and a margin; every honest call is
// answered or refused with an error naming why, none closed; a new
// connection's first small call is answered within a client's wait. And
// the process's own data, however large, holds back no call: the budget
// bounds what peers make it hold.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/peerprocess.h"
#include "testing/rawsocket.h"
#include "wirepackets.h"
#include "zuvi/config.h"
#include "zuvi/core.h"
#include "zuvi/internals/objectstore.h"
#include "zuvi/remoteobject.h"
#include "zuviconntest/payload.h"

namespace zuviconntest {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kKiB = 1 << 10;
constexpr std::size_t kMiB = 1 << 20;
// Beside the budget: what the process holds beside what the budget counts
// (its own objects, the allocator's), and with peers that come and go by
// the hundred, what they leave beside it as the budget makes room: the
// allocator's free memory until it is handed back (up to 8 MiB between two
// hand-backs), the blocks kept for the next calls (Common::LargeBlocks, at
// most 8 MiB) and the connections' own objects. A part that does not grow
// with the budget (the process grew by 42 to 47 MiB here under load, of a
// 32 MiB budget).
constexpr std::size_t kMargin = 8 * kMiB;
constexpr std::size_t kChurnMargin = 24 * kMiB;

// A line of /proc/PID/status, in bytes ("VmRSS:", "VmHWM:").
std::size_t statusBytes(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::stoull(line.substr(key.size())) * kKiB;
  }
  return 0;
}

// The serving peer process with `budgetMiB` and its Payload's object id.
struct Server {
  explicit Server(int budgetMiB, int invocationMs)
      : process(ZUVI_CONNECTION_PEER, 4, kobtest::kPeerQuitPatience,
                {"budget=" + std::to_string(budgetMiB),
                 "invocation=" + std::to_string(invocationMs)}) {
    Common::SmartPtr<ZUVI::IConfig> config(ZUVI::ICore::standardConfig());
    Common::SmartPtr<ZUVI::ICore> core(ZUVI::ICore::createInstance(nullptr, config.get()));
    Common::SmartPtr<ZUVI::IRemoteObject> remote(
        core->uri2object((process.uri() + "?-1").c_str(), nullptr));
    Common::SmartPtr<internals::IObjectStore> store(
        internals::ObjectStoreStub::create(remote.get()));
    payloadId = store->getObjectId(L"Payload");
    core->shutdown(false);
    base = statusBytes(process.pid(), "VmRSS:");
  }
  // How far the process grew at its highest.
  std::size_t growth() {
    const std::size_t peak = statusBytes(process.pid(), "VmHWM:");
    return peak > base ? peak - base : 0;
  }
  kobtest::PeerProcess process;
  int payloadId = 0;
  std::size_t base = 0;
};

std::string megabytes(std::size_t bytes) {
  return std::to_string(bytes / kMiB) + "." + std::to_string(bytes % kMiB * 10 / kMiB) + " MiB";
}

// A getValue call with a key of `size` ASCII characters.
std::string textCall(const std::string& encoding, int payloadId, std::size_t size) {
  using Tables = PayloadTables;
  return callPacket(encoding, payloadId, Tables::getValue.methodId, Tables::getValue.methodName,
                    3, [&](ZUVI::IPacketInserter& arguments) {
                      arguments.pushFieldNames(Tables::getValue_arguments);
                      arguments.insertWString(0, std::wstring(size, L'k'));
                      arguments.popFieldNames();
                    });
}

// A client of the serving process's Payload, with its own core and
// connection, that waits `invocationMs` for an answer.
struct Caller {
  Caller(const std::string& uri, int payloadId, int invocationMs) {
    Common::SmartPtr<ZUVI::IConfig> config(ZUVI::ICore::standardConfig());
    config->setInvocationTimeout(invocationMs);
    core = ZUVI::ICore::createInstance(nullptr, config.get());
    Common::SmartPtr<ZUVI::IRemoteObject> remote(
        core->uri2object((uri + "?" + std::to_string(payloadId)).c_str(), nullptr));
    payload = PayloadStub::create(remote.get());
  }
  ~Caller() {
    payload = nullptr;
    core->shutdown(false);
  }
  // An echo of `size` bytes: empty when answered, else its failure.
  std::string echo(std::size_t size) {
    const std::vector<std::uint8_t> data(size, 0x5a);
    try {
      return payload->echo(data) == data ? "" : "answered wrongly";
    } catch (const std::exception& e) {
      return e.what();
    }
  }
  Common::SmartPtr<ZUVI::ICore> core;
  Common::SmartPtr<IPayload> payload;
};

// The serving process keeps data of its own, three times its budget, made
// after its peers connected (as a service's maps of labels grow with the
// commits it serves), while clients make small calls all the while: what
// the budget bounds is what peers make the process hold, so another
// client's calls of 5 KiB, 64 KiB and 2 MiB are each answered, none held
// back and refused, and a client that sends a 64 KiB call again and again
// is answered every time.
TEST(MeasuredBudget, TheServingProcesssOwnDataHoldsBackNoCall) {
  constexpr int kBudgetMiB = 32;
  // Calls kept waiting for room are refused at three fifths of this.
  Server server(kBudgetMiB, 5000);
  const std::string uri = server.process.uri();
  std::atomic<bool> stopping{false};
  std::atomic<int> smallCalls{0};
  std::vector<std::string> smallFailures;
  std::mutex failureLock;
  std::vector<std::thread> smallCallers;
  for (int i = 0; i < 2; ++i) {
    smallCallers.emplace_back([&] {
      Caller caller(uri, server.payloadId, 20000);
      while (!stopping) {
        const std::string failure = caller.echo(64);
        ++smallCalls;
        if (failure.empty()) continue;
        std::lock_guard<std::mutex> guard(failureLock);
        smallFailures.push_back(failure);
      }
    });
  }
  ASSERT_TRUE(kobtest::eventually([&] { return smallCalls.load() > 10; }));
  Caller owner(uri, server.payloadId, 20000);
  owner.payload->keep(3 * kBudgetMiB);
  EXPECT_GT(statusBytes(server.process.pid(), "VmRSS:"),
            server.base + std::size_t(2 * kBudgetMiB) * kMiB);
  Caller prober(uri, server.payloadId, 20000);
  for (int round = 0; round < 3; ++round) {
    for (const std::size_t size : {5 * kKiB, 64 * kKiB, 2 * kMiB}) {
      EXPECT_EQ(prober.echo(size), "") << "round " << round << ", " << size << " bytes";
    }
  }
  for (int k = 0; k < 20; ++k) EXPECT_EQ(prober.echo(64 * kKiB), "") << "call " << k;
  stopping = true;
  for (std::thread& caller : smallCallers) caller.join();
  EXPECT_TRUE(smallFailures.empty())
      << smallFailures.size() << " small calls failed, the first: " << smallFailures.front();
}

// Honest clients whose calls carry large texts, all at once: a text takes
// four bytes a character decoded and is copied by the method, which the
// budget counts, so the process stays within the budget; each call is
// answered or refused with an error that says why, none closed.
TEST(MeasuredBudget, HonestCallsWithLargeTextsStayWithinTheBudget) {
  // One call in service takes ten times its key's 4 MiB (its message, the
  // key decoded and copied, room for its answer): one fits beside the
  // others' messages, three did by the old count.
  constexpr int kBudgetMiB = 56;
  constexpr int kClients = 3;
  struct Case {
    std::string encoding;
    std::size_t keyBytes;
  };
  for (const Case& c : {Case{"binary", 4 * kMiB}, Case{"json", 4 * kMiB}}) {
    Server server(kBudgetMiB, 15000);
    const std::string call = textCall(c.encoding, server.payloadId, c.keyBytes);
    std::vector<std::optional<ZUVI::DispatchInfoHack>> answers(kClients);
    std::vector<bool> closed(kClients, false);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] {
        kobtest::RawSocket socket = handshaken(server.process.uri(), c.encoding);
        if (socket.isOpen() && socket.sendFor(call, 120000) == call.size()) {
          answers[i] = awaitLargeAnswer(socket, c.encoding, ~std::size_t(0), 120000);
        }
        closed[i] = !answers[i] && (socket.closedByPeer() || !socket.isOpen());
      });
    }
    for (std::thread& client : clients) client.join();
    int answered = 0;
    for (int i = 0; i < kClients; ++i) {
      ASSERT_TRUE(answers[i].has_value())
          << c.encoding << ": client " << i << (closed[i] ? " closed" : " without an answer");
      if (answers[i]->type == ZUVI::DispatchType::Result) {
        ++answered;
        continue;
      }
      ASSERT_EQ(answers[i]->type, ZUVI::DispatchType::Error) << c.encoding;
      const std::string text(answers[i]->error.errorMsg.begin(), answers[i]->error.errorMsg.end());
      EXPECT_TRUE(text.find("peer memory budget") != std::string::npos ||
                  text.find("no thread for a large call") != std::string::npos)
          << c.encoding << ": " << text;
    }
    const std::size_t growth = server.growth();
    RecordProperty(c.encoding + " answered", std::to_string(answered));
    RecordProperty(c.encoding + " growth", megabytes(growth));
    EXPECT_GE(answered, 1) << c.encoding;
    EXPECT_LT(growth, std::size_t(kBudgetMiB) * kMiB + kMargin)
        << c.encoding << ": grew by " << megabytes(growth);
  }
}

// Raw JSON peers, each from a thread of a few: sends the first 128 KiB of
// `message`, waits until it is given up (its answer comes), then sends the
// rest at about 4.4 KB/s; a peer closed begins again on a new connection.
class Drainers {
 public:
  Drainers(const std::string& uri, const std::string& message, int count) {
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([this, uri, &message, count] { run(uri, message, count / 4); });
    }
  }
  ~Drainers() { stop(); }
  void stop() {
    stopping = true;
    for (std::thread& thread : threads) {
      if (thread.joinable()) thread.join();
    }
  }
  int givenUp() const { return answers.load(); }

 private:
  struct Peer {
    kobtest::RawSocket socket;
    std::size_t sent = 0;
    bool draining = false;
  };
  void run(const std::string& uri, const std::string& message, int count) {
    std::vector<Peer> peers(static_cast<std::size_t>(count));
    char bytes[4096];
    for (Clock::time_point next = Clock::now(); !stopping;) {
      for (Peer& peer : peers) {
        if (stopping) break;
        if (!peer.socket.isOpen()) peer = Peer{handshaken(uri, "json")};
        bool open = peer.socket.isOpen();
        if (open) {
          const ssize_t got = ::recv(peer.socket.fd(), bytes, sizeof(bytes), MSG_DONTWAIT);
          if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            open = false;
          } else if (got > 0 && !peer.draining) {
            ++answers;
            peer.draining = true;
          }
        }
        if (open && peer.sent < 128 * kKiB) {
          open = sendSome(peer.socket, message, peer.sent, 128 * kKiB - peer.sent);
        } else if (open && peer.draining) {
          open = sendSome(peer.socket, message, peer.sent, 440);
        }
        if (!open) peer.socket.close();
      }
      next += std::chrono::milliseconds(100);
      std::this_thread::sleep_until(next);
    }
  }

  std::atomic<bool> stopping{false};
  std::atomic<int> answers{0};
  std::vector<std::thread> threads;
};

// JSON peers that send part of a message, wait until it is given up and
// then drain its rest slowly, more than the budget holds, beside honest
// clients: the process stays within its budget (the large texts of the
// messages let go count until they are freed, and what the process really
// holds bounds what is let in); the honest calls are answered or refused
// with an error, none closed or left to time out; a new connection's first
// small call is answered within a client's wait.
TEST(MeasuredBudget, DrainingPeersBesideHonestClientsStayWithinTheBudget) {
  constexpr int kBudgetMiB = 32;
  Server server(kBudgetMiB, 5000);
  const std::string uri = server.process.uri();
  using Tables = PayloadTables;
  const std::string message =
      padded("json",
             callPacket("json", server.payloadId, Tables::echo.methodId, Tables::echo.methodName,
                        2, [](ZUVI::IPacketInserter& arguments) {
                          arguments.pushFieldNames(Tables::echo_arguments);
                          arguments.insertByteVector(0, {});
                          arguments.popFieldNames();
                        }),
             4 * kMiB);
  Drainers drainers(uri, message, 400);
  std::atomic<bool> stopping{false};
  // Honest clients with the default time-out, one in each encoding.
  std::atomic<int> answered{0}, refused{0};
  std::vector<std::string> failures;
  std::mutex failureLock;
  std::vector<std::thread> honest;
  for (const std::string encoding : {"binary", "json"}) {
    honest.emplace_back([&, encoding] {
      Common::SmartPtr<ZUVI::IConfig> config(ZUVI::ICore::standardConfig());
      config->setBinaryAllowed(encoding == "binary");
      config->setJSONAllowed(encoding == "json");
      Common::SmartPtr<ZUVI::ICore> core(ZUVI::ICore::createInstance(nullptr, config.get()));
      Common::SmartPtr<ZUVI::IRemoteObject> remote(
          core->uri2object((uri + "?" + std::to_string(server.payloadId)).c_str(), nullptr));
      Common::SmartPtr<IPayload> payload(PayloadStub::create(remote.get()));
      const std::vector<std::uint8_t> data(kMiB, 0x5a);
      while (!stopping) {
        try {
          EXPECT_EQ(payload->echo(data).size(), data.size());
          ++answered;
        } catch (const std::exception& e) {
          // Refused with an error (its connection serves on), or timed
          // out or closed.
          const std::string text = e.what();
          if (text.find("timed out") == std::string::npos &&
              text.find("terminated") == std::string::npos &&
              text.find("abandoned") == std::string::npos) {
            ++refused;
          } else {
            // Closed, or left without an answer: the client stops there.
            std::lock_guard<std::mutex> guard(failureLock);
            failures.push_back(encoding + ": " + text);
            break;
          }
        }
      }
      payload = nullptr;
      core->shutdown(false);
    });
  }
  // New connections, one at a time: the first small call of each.
  double slowest = 0;
  int fresh = 0;
  for (const Clock::time_point until = Clock::now() + std::chrono::seconds(12);
       Clock::now() < until; ++fresh) {
    const Clock::time_point start = Clock::now();
    kobtest::RawSocket socket = handshaken(uri, "binary");
    ASSERT_TRUE(socket.isOpen()) << "connection " << fresh;
    ASSERT_TRUE(socket.send(heartbeatCall("binary", 1)));
    const std::optional<ZUVI::DispatchInfoHack> answer =
        awaitLargeAnswer(socket, "binary", ~std::size_t(0), 20000);
    ASSERT_TRUE(answer.has_value()) << "connection " << fresh;
    slowest = std::max(slowest, std::chrono::duration<double>(Clock::now() - start).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  stopping = true;
  for (std::thread& client : honest) client.join();
  drainers.stop();
  const std::size_t growth = server.growth();
  RecordProperty("growth", megabytes(growth));
  RecordProperty("given up", std::to_string(drainers.givenUp()));
  RecordProperty("honest answered", std::to_string(answered.load()));
  RecordProperty("honest refused", std::to_string(refused.load()));
  RecordProperty("slowest first call", std::to_string(slowest));
  EXPECT_TRUE(failures.empty()) << failures.size() << " honest calls failed, the first: "
                                << failures.front();
  EXPECT_GE(answered.load(), 1);
  EXPECT_LT(slowest, 5.0);
  EXPECT_LT(growth, std::size_t(kBudgetMiB) * kMiB + kChurnMargin)
      << "grew by " << megabytes(growth);
}

}  // namespace
}  // namespace zuviconntest
