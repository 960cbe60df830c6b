// The listening side under bad input and during shut-down: a broken packet
// ends only its own connection, a flood of bad peers leaves the good
// client's calls and the process's descriptors unharmed, connections
// accepted while the core shuts down are closed too, and the store's lock
// is free while a handshake is being resolved.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "binenc/header.h"
#include "handshaketexts.h"
#include "servingcore.h"
#include "testing/eventually.h"
#include "testing/logcapture.h"
#include "testing/processprobes.h"
#include "testing/rawsocket.h"
#include "wirepackets.h"
#include "zuvi/exception.h"
#include "zuvi/internals/objectstore.h"

namespace zuviconntest {
namespace {

// A binary packet header whose check sum is wrong.
const std::string kBrokenHeader("\x10\x00\x00\x00\x00\x01\xde\xad", 8);

// Whether a line captured so far contains `text`.
bool logged(const kobtest::LogCapture& capture, const std::string& text) {
  for (const kobtest::LogLine& line : capture.lines()) {
    if (line.message.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(BadPeers, ABrokenPacketClosesOnlyItsOwnConnectionWithAnErrorLine) {
  ServingCore server;
  Common::SmartPtr<ZUVI::ICore> client = clientCore();
  Common::SmartPtr<zuvicoretest::ICalculator> calc = server.stubFrom(client.get());
  EXPECT_EQ(calc->add(1, 2), 3);
  kobtest::LogCapture errors("ZUVI.Core.Connection", log4cxx::Level::getError());
  kobtest::RawSocket raw = kobtest::RawSocket::connectTo(server.uri);
  ASSERT_TRUE(raw.send(zuvitest::handshakeRequest("binary")));
  ASSERT_EQ(raw.receive(zuvitest::handshakeAccepted("binary").size(), 5000),
            zuvitest::handshakeAccepted("binary"));
  ASSERT_TRUE(raw.send(kBrokenHeader));
  EXPECT_TRUE(raw.awaitClose(5000));
  ASSERT_TRUE(kobtest::eventually([&] { return !errors.lines().empty(); }));  // the close's line
  ASSERT_EQ(errors.lines().size(), 1u);
  EXPECT_EQ(errors.lines()[0].message.rfind("onRead[{Passive, binary, ", 0), 0u)
      << errors.lines()[0].message;
  EXPECT_NE(errors.lines()[0].message.find("CRC"), std::string::npos) << errors.lines()[0].message;
  EXPECT_EQ(calc->add(2, 2), 4);
  client->shutdown(false);
}

// A packet beyond the encoding's limit (by default 64 MiB binary, 16 MiB
// JSON) closes its connection: the binary one by its header alone, before
// a byte of its body has arrived.
TEST(BadPeers, APacketBeyondTheLimitClosesItsConnection) {
  // A message may take as long as the longer of the invocation and the
  // connect time-out: two minutes here, so that reading 16 MiB slowly (the
  // thread sanitizer on a loaded machine) ends at the size limit, not at
  // the message's deadline.
  ServingCore server(120000);
  Common::SmartPtr<ZUVI::ICore> client = clientCore();
  Common::SmartPtr<zuvicoretest::ICalculator> calc = server.stubFrom(client.get());
  kobtest::LogCapture errors("ZUVI.Core.Connection", log4cxx::Level::getError());
  std::string header(8, '\0');
  BinaryEncoding::writeHeader(reinterpret_cast<unsigned char*>(header.data()), (64u << 20) + 1);
  struct Case {
    std::string encoding;
    std::string bytes;
    std::string logged;
  };
  const Case cases[] = {
      {"binary", header, "packet length 67108865 out of range"},
      {"json", "{\"payload\":{\"s\":\"" + std::string(16u << 20, 'x'),
       "JSON message exceeds the size limit of 16777216 bytes"},
  };
  for (const Case& c : cases) {
    kobtest::RawSocket raw = kobtest::RawSocket::connectTo(server.uri);
    ASSERT_TRUE(raw.send(zuvitest::handshakeRequest(c.encoding)));
    ASSERT_EQ(raw.receive(zuvitest::handshakeAccepted(c.encoding).size(), 5000),
              zuvitest::handshakeAccepted(c.encoding));
    raw.send(c.bytes);  // the server may close before it took every byte
    // Reading 16 MiB under the thread sanitizer on a loaded machine takes
    // seconds: the close and its line are awaited a minute.
    EXPECT_TRUE(raw.awaitClose(60000)) << c.encoding;
    // The close and its ERROR line come from different steps of the reactor:
    // wait for the line itself.
    EXPECT_TRUE(kobtest::eventually([&] { return logged(errors, c.logged); }, std::chrono::minutes(1)))
        << c.encoding;
  }
  EXPECT_EQ(calc->add(2, 2), 4);
  client->shutdown(false);
}

// A peer whose calls keep its connection at its bounds (here slow calls
// pipelined faster than they are served): once that has lasted the
// invocation time-out, the connection is closed with a WARN line, its calls
// not started are dropped, and the good client goes on being served.
TEST(BadPeers, APeerThatStaysAtTheBoundsIsClosedAfterTheInvocationTimeOut) {
  ServingCore server(5000, [](ZUVI::IConfig& config) { config.setInvocationTimeout(500); });
  Common::SmartPtr<ZUVI::ICore> client = clientCore();
  Common::SmartPtr<zuvicoretest::ICalculator> calc = server.stubFrom(client.get());
  kobtest::LogCapture warnings("ZUVI.Core.Connection", log4cxx::Level::getWarn());
  kobtest::RawSocket raw = kobtest::RawSocket::connectTo(server.uri);
  ASSERT_TRUE(raw.send(zuvitest::handshakeRequest("binary")));
  ASSERT_EQ(raw.receive(zuvitest::handshakeAccepted("binary").size(), 5000),
            zuvitest::handshakeAccepted("binary"));
  std::string flood;
  for (int i = 0; i < 400; ++i) {
    flood += sleepCall("binary", server.calculator->getId(), 300, i + 2);
  }
  const auto start = std::chrono::steady_clock::now();
  raw.sendFor(flood, 10000);
  EXPECT_TRUE(raw.awaitClose(10000));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  EXPECT_TRUE(kobtest::eventually([&] {
    return logged(warnings,
                  "the peer stayed over this side's bounds for longer than the "
                  "invocation time-out");
  }));
  EXPECT_LT(server.calculator->sleeps.load(), 20) << "calls not started were run";
  EXPECT_EQ(calc->add(2, 3), 5);
  client->shutdown(false);
}

// One bad peer of the given kind, start to end.
void misbehave(const std::string& uri, int kind) {
  kobtest::RawSocket raw = kobtest::RawSocket::connectTo(uri);
  switch (kind) {
    case 0:  // garbage
      raw.send(std::string("\x01\x02garbage\xff{]}", 13));
      raw.awaitClose(10000);
      break;
    case 1:  // half a message, then an orderly close
      raw.send(zuvitest::handshakeRequest("binary").substr(0, 25));
      break;
    case 2:  // nesting beyond the reader's bound
      raw.send(std::string(100000, '['));
      raw.awaitClose(10000);
      break;
    case 3:  // silence until the listener gives up
      raw.awaitClose(10000);
      break;
    case 4:  // half a message, then a reset
      raw.send(zuvitest::handshakeRequest("binary").substr(0, 30));
      raw.reset();
      break;
    default:  // a good handshake, then a broken packet
      raw.send(zuvitest::handshakeRequest("binary"));
      raw.receive(zuvitest::handshakeAccepted("binary").size(), 10000);
      raw.send(kBrokenHeader);
      raw.awaitClose(10000);
      break;
  }
}

TEST(BadPeers, AFloodOfBadPeersLeavesGoodCallsAndDescriptorsUnharmed) {
  ServingCore server(500);
  Common::SmartPtr<ZUVI::ICore> client = clientCore();
  Common::SmartPtr<zuvicoretest::ICalculator> calc = server.stubFrom(client.get());
  EXPECT_EQ(calc->add(0, 0), 0);
  const int descriptors = kobtest::openSockets();

  std::atomic<bool> flooding{true};
  std::atomic<int> goodCalls{0};
  std::atomic<int> badResults{0};
  std::thread good([&] {
    for (int i = 0; flooding || i < 50; ++i) {
      try {
        if (calc->add(i, 1) != i + 1) ++badResults;
      } catch (const std::exception&) {
        ++badResults;
      }
      ++goodCalls;
    }
  });
  std::vector<std::thread> bad;
  std::atomic<int> next{0};
  for (int t = 0; t < 20; ++t) {
    bad.emplace_back([&] {
      for (int i = next++; i < 200; i = next++) {
        try {
          misbehave(server.uri, i % 6);
        } catch (const std::runtime_error&) {
          ++badResults;  // the listener refused a connection
        }
      }
    });
  }
  for (auto& thread : bad) thread.join();
  flooding = false;
  good.join();
  EXPECT_EQ(badResults, 0);
  EXPECT_GE(goodCalls, 50);

  EXPECT_EQ(kobtest::awaitValue(kobtest::openSockets, [&](int now) { return now == descriptors; }),
            descriptors);
  EXPECT_EQ(calc->add(20, 22), 42);
  client->shutdown(false);
}

// Three hundred peers refused in the handshake, none of them closing its
// end: the listener closes every socket once its answer is written (a
// silent one at ConnectTimeout), so soon after ConnectTimeout the process
// holds only the peers' own descriptors, and after they are gone none at
// all. Waits for the count and for each peer's close within the test kit's
// patience, which a slow sanitized run needs: every other bound that could
// end these connections is a minute or more here, so the wait still tells
// ConnectTimeout from them.
TEST(BadPeers, PeersRefusedInTheHandshakeAreClosedWithinConnectTimeout) {
  constexpr int kConnectTimeout = 1000;
  constexpr int kPeers = 300;
  static_assert(kobtest::kPatience.count() < 60000);
  ServingCore server(kConnectTimeout,
                     [](ZUVI::IConfig& config) { config.setInvocationTimeout(60000); });
  const int descriptors = kobtest::openSockets();
  struct Case {
    std::string bytes;
    std::string answer;
  };
  const std::string base = server.uri;
  const Case cases[] = {
      {"{\"request\":{\"encoding\":[\"binary\"],\"resource\":\"/nothing\"},\"zuvi\":\"1.5\"}",
       "{\"error\":{\"code\":404,\"message\":\"resource '/nothing' not found or "
       "accessible\"},\"zuvi\":\"1.5\"}"},
      {"{\"request\":{\"encoding\":[\"binary\"],\"resource\":\"/hop/1\"},\"zuvi\":\"1.5\"}",
       "{\"redirect\":\"" + base + "/hop/0\",\"zuvi\":\"1.5\"}"},
      {zuvitest::handshakeRequest("xml"),
       "{\"error\":{\"code\":-9,\"message\":\"none of the encodings are "
       "allowed/available\"},\"zuvi\":\"1.5\"}"},
      {"", ""},                                                  // silence
      {zuvitest::handshakeRequest("binary").substr(0, 20), ""},  // half a request
  };
  std::vector<std::unique_ptr<kobtest::RawSocket>> peers;
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(
        std::make_unique<kobtest::RawSocket>(kobtest::RawSocket::connectTo(server.uri)));
    ASSERT_TRUE(peers.back()->send(cases[i % std::size(cases)].bytes));
  }
  EXPECT_EQ(kobtest::awaitValue(kobtest::openSockets,
                                [&](int now) { return now == descriptors + kPeers; }),
            descriptors + kPeers)
      << "server sockets still open";
  for (int i = 0; i < kPeers; ++i) {
    const Case& c = cases[i % std::size(cases)];
    EXPECT_EQ(peers[i]->receive(c.answer.size()), c.answer) << i;
    EXPECT_TRUE(peers[i]->awaitClose(kobtest::kPatienceMs)) << i;
  }
  peers.clear();
  EXPECT_EQ(kobtest::openSockets(), descriptors);
}

TEST(BadPeers, ConnectionsAcceptedDuringShutDownAreClosedToo) {
  auto server = std::make_unique<ServingCore>();
  std::atomic<bool> running{true};
  std::mutex mutex;
  std::vector<std::unique_ptr<kobtest::RawSocket>> clients;
  std::vector<std::thread> connecting;
  for (int t = 0; t < 4; ++t) {
    connecting.emplace_back([&] {
      while (running) {
        try {
          auto raw =
              std::make_unique<kobtest::RawSocket>(kobtest::RawSocket::connectTo(server->uri));
          raw->send(zuvitest::handshakeRequest("binary"));
          std::lock_guard<std::mutex> guard(mutex);
          clients.push_back(std::move(raw));
        } catch (const std::runtime_error&) {
          // Refused: the listener is gone.
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  server->shutdown();
  running = false;
  for (auto& thread : connecting) thread.join();
  ASSERT_FALSE(clients.empty());
  int open = 0;
  for (auto& raw : clients) open += !raw->awaitClose(5000);
  EXPECT_EQ(open, 0) << "of " << clients.size();
}

TEST(BadPeers, TheStoresLockIsFreeWhileAHandshakeIsResolved) {
  ServingCore server;
  Common::SmartPtr<ZUVI::ICore> client = clientCore();
  ZUVI::IConnectionService* clientService =
      client->startListenService("tcp://127.0.0.1:0", nullptr);
  kobtest::RawSocket blocked = kobtest::RawSocket::connectTo(server.uri);
  ASSERT_TRUE(blocked.send(
      "{\"request\":{\"encoding\":[\"binary\"],\"resource\":\"/block\"},\"zuvi\":\"1.5\"}"));
  server.resolver->awaitBlocked();
  // While the handshake thread waits in the resolver, the store serves
  // lookups, connects out and lets connections close.
  EXPECT_EQ(server.core->getListenService(server.uri.c_str()), server.service);
  Common::SmartPtr<ZUVI::IRemoteObject> back(server.core->uri2object(
      (std::string(clientService->getLocalURI()) + "?-1").c_str(), nullptr));
  Common::SmartPtr<internals::IObjectStore> store(internals::ObjectStoreStub::create(back.get()));
  EXPECT_EQ(store->getObjectId(L"nothing"), 0);
  kobtest::RawSocket other = kobtest::RawSocket::connectTo(server.uri);
  other.close();
  server.resolver->release();
  EXPECT_EQ(blocked.receive(zuvitest::handshakeAccepted("binary").size(), 5000),
            zuvitest::handshakeAccepted("binary"));
  client->shutdown(false);
}

}  // namespace
}  // namespace zuviconntest
