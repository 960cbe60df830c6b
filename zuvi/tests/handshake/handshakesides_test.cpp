// The connecting side of the handshake against a raw server socket: what it
// sends, how each answer ends the negotiation, the time-out, and that the
// first packet behind the result reaches the connection.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "handshake/activeconnectionhandshake.h"
#include "netfixture.h"
#include "testing/eventually.h"
#include "testing/rawsocket.h"
#include "zuvi/config.h"

namespace {

using handshaketest::RecordingFactory;
using kobtest::eventually;
using kobtest::RawListener;
using kobtest::RawSocket;
using ZUVI::ActiveConnectionHandshake;
using ZUVI::ResourceResult;

// 69 bytes, the size each test reads from the raw peer.
const char* const kRequest =
    R"({"request":{"encoding":["binary","json"],"resource":""},"zuvi":"1.5"})";

// The connecting side against a raw server. Its ConnectTimeout is a minute
// unless a case needs it to expire, so that no negotiation a case drives to
// its end expires on a slow machine.
class ActiveHandshake : public ::testing::Test {
 protected:
  ActiveHandshake() : config(new ZUVI::Config) { config->setConnectTimeout(60000); }

  // Connects a new handshake to the raw server and accepts the channel there.
  void connect() {
    // Every connect makes a fresh handshake, factory, channel and peer, so each case of a loop
    // starts anew.
    handshake = new ActiveConnectionHandshake(config);
    factory = new RecordingFactory;
    // The handshake is the channel's handler, so what the raw peer sends reaches it.
    channel = network.connect(server.port(), handshake.get());
    peer = server.accept();
  }
  std::future<ResourceResult> negotiate() {
    // negotiateConnection waits for an answer, a close or the time-out, so it runs on another
    // thread while the test plays the server.
    return std::async(std::launch::async, [this] {
      return handshake->negotiateConnection(channel, factory, "", {"binary", "json"});
    });
  }
  void TearDown() override {
    // Closes the channel of the last connect; the loop test closes the earlier ones itself.
    if (channel) channel->close();
  }

  handshaketest::Network network;
  RawListener server;
  Common::SmartPtr<ZUVI::Config> config;
  Common::SmartPtr<ActiveConnectionHandshake> handshake;
  Common::SmartPtr<RecordingFactory> factory;
  Common::SmartPtr<net::IChannel> channel;
  RawSocket peer;
};

TEST_F(ActiveHandshake, AnAcceptedRequestMakesTheConnectionWhichGetsTheFirstPacket) {
  connect();
  auto outcome = negotiate();
  ASSERT_EQ(peer.receive(69), kRequest);
  // The result and the first packet in one segment.
  const std::string firstPacket = "{\"payload\":{\"first\":1}}\n";
  // The result and first packet arrive together; the packet must reach the connection rather than
  // be read as handshake data.
  EXPECT_TRUE(peer.send(R"({"result":{"encoding":"json"},"zuvi":"1.5"})" + firstPacket));
  ResourceResult result = outcome.get();
  EXPECT_EQ(result.code, 0);
  EXPECT_EQ(result.message, "json");
  // Exactly one connection was made, with the negotiated json and an empty cookie.
  EXPECT_EQ(factory->madeCalls(), std::vector<std::string>{"active json ''"});
  ASSERT_TRUE(factory->connection());
  EXPECT_TRUE(eventually([&] { return factory->connection()->bytes() == firstPacket; }))
      << factory->connection()->bytes();
}

TEST_F(ActiveHandshake, EveryOtherAnswerEndsTheNegotiationWithoutAConnection) {
  struct Case {
    std::string answer;  // empty: the server closes
    int code;
    std::string message;
    int nativeCode;
  };
  // A redirect gives 1, an error -10 with its native code, a request or provide sent back to a
  // requester -6, another version -7, bad JSON -3 and a close -4; none of them makes a connection.
  const Case cases[] = {
      {R"({"redirect":"tcp://other:4711","zuvi":"1.5"})", 1, "tcp://other:4711", 0},
      {R"({"error":{"code":404,"message":"gone"},"zuvi":"1.5"})", -10, "gone", 404},
      {R"({"request":{"encoding":[],"resource":""},"zuvi":"1.5"})", -6, "unexpected request", 0},
      {R"({"provide":{"encoding":[],"redirect":[],"service":"c"},"zuvi":"1.5"})", -6,
       "unexpected provide", 0},
      {R"({"result":{"encoding":"json"},"zuvi":"2.0"})", -7, "Versions do not match", 0},
      {"{result}", -3, "json parse error", 0},
      {"", -4, "socket closed", 0},
  };
  for (const Case& c : cases) {
    connect();
    auto outcome = negotiate();
    ASSERT_EQ(peer.receive(69), kRequest);
    if (c.answer.empty()) {
      // An empty answer means the raw peer is dropped instead of answering.
      peer = RawSocket();
    } else {
      EXPECT_TRUE(peer.send(c.answer));
    }
    ResourceResult result = outcome.get();
    EXPECT_EQ(result.code, c.code) << c.answer;
    EXPECT_EQ(result.message, c.message) << c.answer;
    EXPECT_EQ(result.nativeCode, c.nativeCode) << c.answer;
    EXPECT_TRUE(factory->madeCalls().empty()) << c.answer;
    // Closed here because the next connect replaces channel and TearDown closes only the last one.
    channel->close();
  }
}

TEST_F(ActiveHandshake, SilenceEndsWithTheTimeOutAndALateResultIsIgnored) {
  // A 300 ms time-out lets silence expire quickly.
  config->setConnectTimeout(300);
  connect();
  const auto started = std::chrono::steady_clock::now();
  ResourceResult result = negotiate().get();
  // The time-out result is not returned before the 300 ms have passed.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
  EXPECT_EQ(result.code, -2);
  EXPECT_EQ(result.message, "timeout expired");

  // A result after the time-out must not make a connection; the sleep gives it time to arrive and
  // be ignored.
  EXPECT_TRUE(peer.send(R"({"result":{"encoding":"binary"},"zuvi":"1.5"})"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(factory->madeCalls().empty());
}

TEST_F(ActiveHandshake, AFactoryThatFailsEndsTheNegotiationAtOnce) {
  connect();
  // The factory's failure comes back as the message of a -1 result.
  factory->failure = "uri 'tcp://127.0.0.1:1' already exists in map";
  auto outcome = negotiate();
  ASSERT_EQ(peer.receive(69), kRequest);
  EXPECT_TRUE(peer.send(R"({"result":{"encoding":"binary"},"zuvi":"1.5"})"));
  ResourceResult result = outcome.get();
  EXPECT_EQ(result.code, -1);
  EXPECT_EQ(result.message, factory->failure);
}

TEST_F(ActiveHandshake, AProvideCarriesTheCookieAndTheListenAddresses) {
  connect();
  auto outcome = std::async(std::launch::async, [this] {
    // The cookie is sent as the service and the listen addresses as the redirect list.
    return handshake->provideConnection(channel, factory, "7d0e-cookie", {"json"},
                                        {"tcp://127.0.0.1:5001"});
  });
  const std::string provide =
      R"({"provide":{"encoding":["json"],"redirect":["tcp://127.0.0.1:5001"],"service":"7d0e-cookie"},"zuvi":"1.5"})";
  ASSERT_EQ(peer.receive(provide.size()), provide);
  EXPECT_TRUE(peer.send(R"({"result":{"encoding":"json"},"zuvi":"1.5"})"));
  EXPECT_EQ(outcome.get().code, 0);
  // The connection made carries the cookie.
  EXPECT_EQ(factory->madeCalls(), std::vector<std::string>{"active json '7d0e-cookie'"});
}

}  // namespace
