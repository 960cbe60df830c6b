// The accepting side: passive handshakes behind a listening channel server,
// answered by the handshake thread over a scripted resolver, spoken to from
// raw sockets. Answers, bad peers, parked requests and gateway joins, and
// the thread's life cycle.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "handshake/connectionhandshakebase.h"
#include "handshake/connectionhandshakethread.h"
#include "handshake/passiveconnectionhandshake.h"
#include "handshake/resourceresult.h"
#include "netfixture.h"
#include "testing/eventually.h"
#include "testing/logcapture.h"
#include "testing/rawsocket.h"
#include "zuvi/config.h"
#include "zuvi/exception.h"

namespace {

using handshaketest::RecordingFactory;
using kobtest::eventually;
using kobtest::RawSocket;
using ZUVI::ConnectionHandshakeBase;
using ZUVI::ConnectionHandshakeThread;
using kobtest::kPatienceMs;
using ZUVI::ResourceResult;

// Answers by resource: "" accepts the first encoding, "/redirect",
// "/reject" and "/throw" refuse, "/park/<cookie>" parks. Joins hand out the
// two recording factories, except for the cookie "broken", whose join fails.
class ScriptedResolver : public ZUVI::IConnectionFactoryResolver {
 public:
  // Each call is recorded under the mutex, since the handshake thread calls in while the test
  // reads calls().
  ResourceResult resolveConnectionFactory(
      net::IChannel*, const char* resource, const std::vector<std::string>& encodings,
      Common::SmartPtr<ZUVI::IConnectionFactory>& made) override {
    const std::string asked = resource;
    record("resolve '" + asked + "'");
    // The empty resource is accepted with the first offered encoding, or "" when none is offered.
    if (asked.empty()) {
      made = accepting.get();
      return ResourceResult(0, encodings.empty() ? "" : encodings.front(), 0);
    }
    if (asked == "/redirect") return ResourceResult(1, "tcp://elsewhere:4711", 0);
    if (asked == "/reject") return ResourceResult(-10, "go away", 404);
    // Code 2 parks and the message is the cookie: substr(6) drops "/park/", so "/park/c1" gives
    // "c1".
    if (asked.rfind("/park/", 0) == 0) return ResourceResult(2, asked.substr(6), 0);
    // Any other resource, such as "/throw", throws; the refusal test expects error -1 with this
    // text.
    throw std::runtime_error("resolver failed");
  }
  void createForwardConnection(
      net::IChannel* requester, const char* resource, net::IChannel* provider,
      Common::SmartPtr<ZUVI::IConnectionFactory>& requesterFactory,
      Common::SmartPtr<ZUVI::IConnectionFactory>& providerFactory) override {
    // " ?" marks a join whose channels are missing or the same one, so it shows up in calls().
    record("join '" + std::string(resource) + "'" +
           (requester != nullptr && provider != nullptr && requester != provider ? "" : " ?"));
    // The cookie "broken" is parked as the resource "/park/broken", so that join fails.
    if (std::string(resource) == "/park/broken") throw std::runtime_error("join failed");
    requesterFactory = requesterSide.get();
    providerFactory = providerSide.get();
  }

  // Returns a copy, taken under the lock, so the caller can read it while calls keep being
  // recorded.
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> guard(mutex);
    return seen;
  }

  Common::SmartPtr<RecordingFactory> accepting{new RecordingFactory};
  Common::SmartPtr<RecordingFactory> requesterSide{new RecordingFactory};
  Common::SmartPtr<RecordingFactory> providerSide{new RecordingFactory};

 private:
  void record(const std::string& call) {
    std::lock_guard<std::mutex> guard(mutex);
    seen.push_back(call);
  }
  std::mutex mutex;
  std::vector<std::string> seen;
};

// Gives every accepted channel a passive handshake, as a listen service does.
class HandshakeAcceptor : public net::IChannelAcceptor {
 public:
  explicit HandshakeAcceptor(ConnectionHandshakeThread* owner) : thread(owner) {}
  net::IChannelHandler* accept(net::IChannel* channel) override {
    // Each accepted channel gets its own passive handshake, all sharing one thread.
    return new ZUVI::PassiveConnectionHandshake(channel, thread);
  }
  Common::SmartPtr<ConnectionHandshakeThread> thread;
};

std::string request(const std::string& resource, const std::vector<std::string>& encodings) {
  return ConnectionHandshakeBase::requestText(resource, encodings);
}
std::string provide(const std::string& cookie, const std::vector<std::string>& encodings) {
  return ConnectionHandshakeBase::provideText(cookie, encodings, {});
}
std::string answer(int code, const std::string& message, int nativeCode = 0) {
  return ConnectionHandshakeBase::resultText(ResourceResult(code, message, nativeCode));
}

// Whether `peer` receives exactly `expected` (read up to its length).
::testing::AssertionResult replied(RawSocket& peer, const std::string& expected) {
  // Reads exactly expected.size() bytes, so anything after them stays for the next receive.
  const std::string got = peer.receive(expected.size());
  if (got == expected) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "received '" << got << "', expected '" << expected << "'";
}

// A handshake thread behind a listening socket. Its ConnectTimeout is a
// minute unless a case needs it to expire: no handshake that a case drives
// to its end expires on a slow machine, and a close within the test kit's
// patience is not the time-out's.
class PassiveHandshake : public ::testing::Test {
 protected:
  explicit PassiveHandshake(int connectTimeout = 60000)
      : config(new ZUVI::Config), resolver(new ScriptedResolver) {
    config->setConnectTimeout(connectTimeout);
    // Processing starts before the listener opens, so a handshake accepted at once finds the
    // thread running.
    thread = new ConnectionHandshakeThread(resolver, config);
    thread->startProcessing();
    acceptor = new HandshakeAcceptor(thread);
    server = network.channels->listen(network.reactor, "tcp://127.0.0.1:0", acceptor, nullptr);
    const std::string uri = server->getURI();
    port = std::stoi(uri.substr(uri.rfind(':') + 1));
  }
  ~PassiveHandshake() override {
    // The listener is closed first, so no new handshakes arrive while the thread stops.
    server->close();
    try {
      // Stopping throws when a test has already stopped the thread; that exception is ignored
      // here.
      thread->stopProcessing();
    } catch (const ZUVI::Exception&) {
      // stopped by the test
    }
  }

  RawSocket client(const std::string& bytes) {
    RawSocket socket = RawSocket::connectTo(port);
    // Empty bytes connect without sending, as for the silent peer.
    if (!bytes.empty() && !socket.send(bytes)) throw std::runtime_error("send failed");
    return socket;
  }
  // Whether the resolver has been asked `count` times.
  bool resolved(std::size_t count) {
    // At least count, because calls() also lists joins and counts run on through a test.
    return eventually([&] { return resolver->calls().size() >= count; });
  }

  handshaketest::Network network;
  Common::SmartPtr<ZUVI::Config> config;
  Common::SmartPtr<ScriptedResolver> resolver;
  Common::SmartPtr<ConnectionHandshakeThread> thread;
  Common::SmartPtr<HandshakeAcceptor> acceptor;
  Common::SmartPtr<net::IChannelServer> server;
  int port = 0;
};

TEST_F(PassiveHandshake, AnAcceptedRequestGetsItsResultAndThenTheConnection) {
  RawSocket peer = client(request("", {"json", "binary"}));
  const std::string result = R"({"result":{"encoding":"json"},"zuvi":"1.5"})";
  EXPECT_TRUE(replied(peer, result));
  // The connection is made after the result is written, so it is awaited.
  ASSERT_TRUE(eventually([&] { return resolver->accepting->connection(); }));
  EXPECT_EQ(resolver->accepting->madeCalls(), std::vector<std::string>{"passive json ''"});
  // Bytes sent after the result go to the connection, not to the handshake.
  EXPECT_TRUE(peer.send("first packet"));
  EXPECT_TRUE(
      eventually([&] { return resolver->accepting->connection()->bytes() == "first packet"; }));
}

TEST_F(PassiveHandshake, RefusalsAreAnsweredAndClosedAndMakeNoConnection) {
  struct Case {
    std::string resource;
    std::string reply;
  };
  const Case cases[] = {
      {"/redirect", R"({"redirect":"tcp://elsewhere:4711","zuvi":"1.5"})"},
      {"/reject", R"({"error":{"code":404,"message":"go away"},"zuvi":"1.5"})"},
      {"/throw", R"({"error":{"code":-1,"message":"resolver failed"},"zuvi":"1.5"})"},
  };
  // Each refusal must be the only data before the close.
  for (const Case& c : cases) {
    RawSocket peer = client(request(c.resource, {"binary"}));
    std::string before;
    // Closed once answered: well before the deadline of ConnectTimeout.
    EXPECT_TRUE(peer.awaitClose(kPatienceMs, &before)) << c.resource;
    EXPECT_EQ(before, c.reply) << c.resource;
  }
  // No refusal reached the accepting factory.
  EXPECT_TRUE(resolver->accepting->madeCalls().empty());
}

// Silent and half-finished peers are closed at a ConnectTimeout of 400 ms;
// each close is awaited within the test kit's patience.
class ExpiringHandshake : public PassiveHandshake {
 protected:
  // A 400 ms ConnectTimeout for the silent and half-finished peers.
  ExpiringHandshake() : PassiveHandshake(400) {}
};

TEST_F(ExpiringHandshake, BadPeersAreClosedUnansweredWhileTheListenerKeepsServing) {
  kobtest::LogCapture warnings("ZUVI.Core.PassiveConnectionHandshake", log4cxx::Level::getWarn());
  const std::size_t limit = ConnectionHandshakeBase::kMaxMessageSize;
  struct Case {
    std::string name;
    std::string bytes;
  };
  // The first five fail when parsed or checked, the sixth is cut off at the size limit and the
  // last two are closed by the time-out; none of them gets an answer.
  const Case cases[] = {
      {"not JSON", "{this is not json}"},
      {"a member of the wrong kind",
       R"({"request":{"encoding":"binary","resource":""},"zuvi":"1.5"})"},
      {"another version", R"({"request":{"encoding":[],"resource":""},"zuvi":"1.4"})"},
      {"an answer instead of a request", answer(0, "binary")},
      {"nesting beyond the reader's bound",
       "{\"a\":" + std::string(1500, '[') + std::string(1500, ']') + ",\"zuvi\":\"1.5\"}"},
      {"a message beyond the size limit", "{\"a\":\"" + std::string(limit, 'x')},
      {"half a message, then silence", R"({"request":{"encoding":["bin)"},
      {"silence", ""},
  };
  std::vector<RawSocket> peers;
  for (const Case& c : cases) {
    peers.push_back(RawSocket::connectTo(port));
    // The send is inside try because it may throw.
    try {
      EXPECT_TRUE(peers.back().send(c.bytes));
    } catch (const std::exception&) {
      // the server may close before taking every byte of the oversized one
    }
  }
  // Closes are awaited only after all peers have sent, so the cases run side by side.
  for (std::size_t i = 0; i < peers.size(); ++i) {
    std::string before;
    EXPECT_TRUE(peers[i].awaitClose(kPatienceMs, &before)) << cases[i].name;
    EXPECT_EQ(before, "") << cases[i].name;
  }

  // After all the bad peers, the listener still answers a good request.
  RawSocket good = client(request("", {"binary"}));
  EXPECT_TRUE(replied(good, answer(0, "binary")));

  // Parse failures are logged as warnings with code -3.
  EXPECT_GE(warnings.count(kobtest::withMessage("not handling result: -3 : 'json parse error'")),
            1);
}

TEST_F(PassiveHandshake, AParkedRequestIsJoinedWithTheProvideOfItsCookie) {
  RawSocket requester = client(request("/park/c1", {"json", "binary"}));
  // The provide is sent only once the request is resolved, so the cookie is parked when it
  // arrives.
  ASSERT_TRUE(resolved(1));
  RawSocket provider = client(provide("c1", {"binary", "json"}));

  // Both sides get the same result; json is offered by both and comes first in the request.
  const std::string result = answer(0, "json");
  EXPECT_TRUE(replied(requester, result));
  EXPECT_TRUE(replied(provider, result));
  // One resolve for the request, then one join; the provide is not resolved.
  EXPECT_EQ(resolver->calls(), (std::vector<std::string>{"resolve '/park/c1'", "join '/park/c1'"}));
  ASSERT_TRUE(eventually([&] {
    return resolver->requesterSide->connection() && resolver->providerSide->connection();
  }));
  // The requester's connection carries the resource, the provider's the cookie.
  EXPECT_EQ(resolver->requesterSide->madeCalls(),
            std::vector<std::string>{"passive json '/park/c1'"});
  EXPECT_EQ(resolver->providerSide->madeCalls(), std::vector<std::string>{"passive json 'c1'"});
}

TEST_F(PassiveHandshake, JoinsThatCannotBeMadeAreAnsweredWithErrors) {
  // With no encoding in common, both sides get -9.
  const std::string noEncoding = answer(-9, "none of the encodings are allowed/available");
  {
    RawSocket requester = client(request("/park/a", {"binary"}));
    ASSERT_TRUE(resolved(1));
    RawSocket provider = client(provide("a", {"json"}));
    EXPECT_TRUE(replied(requester, noEncoding));
    EXPECT_TRUE(replied(provider, noEncoding));
  }
  {
    RawSocket provider = client(provide("unknown", {"json"}));
    // A provide for a cookie nothing waits on gets -1.
    const std::string notFound = answer(-1, "cookie not found in map");
    EXPECT_TRUE(replied(provider, notFound));
  }
  {
    // The forwarding pair cannot be made: both sides hear of it and both
    // channels are closed.
    RawSocket requester = client(request("/park/broken", {"json"}));
    ASSERT_TRUE(resolved(2));
    RawSocket provider = client(provide("broken", {"json"}));
    const std::string failed = answer(-1, "join failed");
    std::string before;
    // After a failed join both channels are closed, each having received only the error.
    EXPECT_TRUE(requester.awaitClose(kPatienceMs, &before));
    EXPECT_EQ(before, failed);
    EXPECT_TRUE(provider.awaitClose(kPatienceMs, &before));
    EXPECT_EQ(before, failed);
  }
  {
    RawSocket first = client(request("/park/b", {"json"}));
    // The count runs on from the blocks above; waiting for it makes the first "/park/b" parked
    // before the second arrives.
    ASSERT_TRUE(resolved(4));
    RawSocket second = client(request("/park/b", {"json"}));
    const std::string present = answer(-1, "cookie already present in map");
    // A second request for a cookie already parked is refused; the first keeps it.
    EXPECT_TRUE(replied(second, present));
    // The first stays parked and is joined.
    RawSocket provider = client(provide("b", {"json"}));
    EXPECT_TRUE(replied(first, answer(0, "json")));
    EXPECT_TRUE(replied(provider, answer(0, "json")));
  }
}

// Waits for the listener to have seen the parked client go (its line, logged
// under the lock the join takes) before the provide comes.
TEST_F(PassiveHandshake, ARequestWhoseClientHasGoneNoLongerHoldsItsCookie) {
  kobtest::LogCapture warnings("ZUVI.Core.PassiveConnectionHandshake", log4cxx::Level::getWarn());
  {
    // The inner scope drops the socket once it is parked.
    RawSocket gone = client(request("/park/c", {"json"}));
    ASSERT_TRUE(resolved(1));
  }
  ASSERT_TRUE(eventually([&] {
    return warnings.count(kobtest::withMessage("not handling result: -4 : 'socket closed'")) == 1;
  }));
  RawSocket late = client(provide("c", {"json"}));
  // The gone request's cookie was removed, so the provide finds nothing.
  EXPECT_TRUE(replied(late, answer(-1, "cookie not found in map")));

  // The same cookie can be parked again and is joined as usual.
  RawSocket again = client(request("/park/c", {"json"}));
  ASSERT_TRUE(resolved(2));
  RawSocket provider = client(provide("c", {"json"}));
  EXPECT_TRUE(replied(again, answer(0, "json")));
  EXPECT_TRUE(replied(provider, answer(0, "json")));
}

TEST_F(PassiveHandshake, TwoParkedRequestsAreJoinedInEitherOrder) {
  RawSocket first = client(request("/park/one", {"binary"}));
  RawSocket second = client(request("/park/two", {"json"}));
  ASSERT_TRUE(resolved(2));
  // Providing "two" first shows that a join does not wait for requests parked earlier.
  RawSocket secondChild = client(provide("two", {"json", "binary"}));
  EXPECT_TRUE(replied(second, answer(0, "json")));
  RawSocket firstChild = client(provide("one", {"json", "binary"}));
  EXPECT_TRUE(replied(first, answer(0, "binary")));
  EXPECT_TRUE(replied(firstChild, answer(0, "binary")));
  EXPECT_TRUE(replied(secondChild, answer(0, "json")));
}

TEST_F(PassiveHandshake, StartingAndStoppingTwiceFailAndAStoppedThreadAnswersNobody) {
  // Returns the text of the exception the call throws, or "(no exception)".
  auto message = [](auto call) -> std::string {
    try {
      call();
    } catch (const ZUVI::InternalException& e) {
      return e.what();
    }
    return "(no exception)";
  };
  // The fixture has already started the thread.
  EXPECT_EQ(message([&] { thread->startProcessing(); }), "Thread already running");

  RawSocket parked = client(request("/park/p", {"json"}));
  ASSERT_TRUE(resolved(1));
  // Stopped while a request is parked.
  thread->stopProcessing();
  EXPECT_EQ(message([&] { thread->stopProcessing(); }), "Thread already stopped");

  // The parked client and a late one are closed, never answered.
  RawSocket late = client(request("", {"json"}));
  std::string before;
  EXPECT_TRUE(parked.awaitClose(kPatienceMs, &before));
  EXPECT_EQ(before, "");
  EXPECT_TRUE(late.awaitClose(kPatienceMs, &before));
  EXPECT_EQ(before, "");
  // Only the parked request was resolved; the late one never reached the resolver.
  EXPECT_EQ(resolver->calls().size(), 1u);
}

}  // namespace
