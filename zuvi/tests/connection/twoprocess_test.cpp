// Calls between two processes over loopback TCP: this test's core calls the
// objects of a peer process (zuvi_connection_peer) by URI, in the binary
// and in the JSON encoding.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "common/smartptr.h"
#include "connection/connectionimpl.h"
#include "connection/connectionstore.h"
#include "core/baseconnection.h"
#include "core/packetconnection.h"
#include "core/packetfactory.h"
#include "fakechannel.h"
#include "servingcore.h"
#include "testing/eventually.h"
#include "testing/logcapture.h"
#include "testing/peerprocess.h"
#include "testing/rawsocket.h"
#include "zuvi/config.h"
#include "zuvi/core.h"
#include "zuvi/exception.h"
#include "zuvi/internals/objectstore.h"
#include "zuvi/remoteobject.h"
#include "zuvicoretest/calculator.h"

namespace zuviconntest {
namespace {

using zuvicoretest::CalculatorStub;
using zuvicoretest::ICalculator;

// The outcome of a call as text: its result, or the exception's kind and
// message.
template <typename Call>
std::string outcome(Call call) {
  try {
    return "result " + std::to_string(call());
  } catch (const ZUVI::UserException& e) {
    return "user " + std::to_string(e.getErrorCode()) + " " + e.what();
  } catch (const ZUVI::RemoteNullPointerException& e) {
    return std::string("nullpointer ") + e.what();
  } catch (const ZUVI::RemoteException& e) {
    return std::string("remote ") + e.what();
  } catch (const ZUVI::TimeOutException& e) {
    return std::string("timeout ") + e.what();
  } catch (const ZUVI::ConnectionLostException& e) {
    return std::string("lost ") + e.what();
  } catch (const ZUVI::Exception& e) {
    return std::string("other ") + e.what();
  }
}

class TwoProcesses : public ::testing::TestWithParam<std::string> {
 protected:
  // The client's invocation time-out where a case does not test it: a call
  // on a slow machine takes longer than the library's default of 5 s at
  // times.
  static constexpr int kPatientTimeout = 60000;

  void SetUp() override {
    peer = std::make_unique<kobtest::PeerProcess>(ZUVI_CONNECTION_PEER);
    client = makeClient(kPatientTimeout);
  }

  void TearDown() override {
    if (client) client->shutdown(false);
    peer.reset();
  }

  // A client core offering the encoding under test only.
  Common::SmartPtr<ZUVI::ICore> makeClient(int invocationTimeout) {
    Common::SmartPtr<ZUVI::IConfig> config(ZUVI::ICore::standardConfig());
    config->setInvocationTimeout(invocationTimeout);
    config->setBinaryAllowed(GetParam() == "binary");
    config->setJSONAllowed(GetParam() == "json");
    return Common::SmartPtr<ZUVI::ICore>(ZUVI::ICore::createInstance(nullptr, config.get()));
  }

  // The id under which the peer registered `name`, asked of its object
  // store at "?-1" behind `path`.
  int lookup(const char* name, const std::string& path = "") {
    Common::SmartPtr<ZUVI::IRemoteObject> remote(
        client->uri2object((peer->uri() + path + "?-1").c_str(), nullptr));
    Common::SmartPtr<internals::IObjectStore> store(
        internals::ObjectStoreStub::create(remote.get()));
    const std::wstring wide(name, name + std::char_traits<char>::length(name));
    return store->getObjectId(wide.c_str());
  }

  Common::SmartPtr<ZUVI::IRemoteObject> remoteObject(int id) {
    return Common::SmartPtr<ZUVI::IRemoteObject>(
        client->uri2object((peer->uri() + "?" + std::to_string(id)).c_str(), nullptr));
  }

  // Waits until a call on `connection` waits for its reply: its handler is
  // registered under its request id, and it is sent right after.
  static bool awaitWaitingCall(ZUVI::IConnection* connection) {
    auto* packets = dynamic_cast<ZUVI::PacketConnection*>(connection);
    return packets != nullptr && kobtest::eventually([&] {
             Common::SmartPtr<ZUVI::PacketFactory> factory = packets->getPacketFactory();
             return factory && factory->pendingCount() == 1;
           });
  }

  Common::SmartPtr<ICalculator> calculator() {
    Common::SmartPtr<ZUVI::IRemoteObject> remote = remoteObject(lookup("Calculator"));
    return CalculatorStub::create(remote.get());
  }

  std::unique_ptr<kobtest::PeerProcess> peer;
  Common::SmartPtr<ZUVI::ICore> client;
};

TEST_P(TwoProcesses, CallsReturnResultsAndErrorsWithTheirCodes) {
  Common::SmartPtr<ICalculator> calc = calculator();
  EXPECT_EQ(outcome([&] { return calc->add(20, 22); }), "result 42");
  EXPECT_EQ(outcome([&] { return calc->fail(0, 1043); }), "user 1043 user failure");
  EXPECT_EQ(outcome([&] { return calc->fail(1, 0); }), "remote runtime failure");
  Common::SmartPtr<ZUVI::IRemoteObject> missing = remoteObject(999);
  Common::SmartPtr<ICalculator> nobody = CalculatorStub::create(missing.get());
  EXPECT_EQ(outcome([&] { return nobody->add(1, 2); }), "nullpointer object no longer exists");
  // The served side goes on serving.
  EXPECT_EQ(outcome([&] { return calc->add(1, 2); }), "result 3");
  // The connection speaks the encoding under test and knows both ends.
  ZUVI::IConnection* connection = missing->getConnection();
  EXPECT_NE(std::string(connection->getDescription()).find("{Active, " + GetParam() + ", "),
            std::string::npos)
      << connection->getDescription();
  EXPECT_EQ(std::string(connection->getRemoteURI()), peer->uri());
}

// The calculator is looked up with the patient client; the call that times
// out and the one after it go through a client whose time-out is short
// against the served sleep, yet long enough for a plain call on a slow
// machine.
TEST_P(TwoProcesses, ACallWithoutTimelyReplyTimesOut) {
  const int id = lookup("Calculator");
  client->shutdown(false);
  client = makeClient(2000);
  Common::SmartPtr<ZUVI::IRemoteObject> remote = remoteObject(id);
  Common::SmartPtr<ICalculator> calc = CalculatorStub::create(remote.get());
  EXPECT_EQ(outcome([&] { return calc->sleepFor(6000); }), "timeout invocation request timed out");
  EXPECT_EQ(outcome([&] { return calc->add(2, 2); }), "result 4");
}

TEST_P(TwoProcesses, TheConnectionIsCachedAndReusedPerURI) {
  Common::SmartPtr<ZUVI::IRemoteObject> first = remoteObject(-1);
  Common::SmartPtr<ZUVI::IRemoteObject> second = remoteObject(lookup("Payload"));
  EXPECT_EQ(first->getConnection(), second->getConnection());
  // A different resource is a different connection.
  Common::SmartPtr<ZUVI::IRemoteObject> hop(
      client->uri2object((peer->uri() + "/hop/0?-1").c_str(), nullptr));
  EXPECT_NE(hop->getConnection(), first->getConnection());
  EXPECT_EQ(std::string(hop->getConnection()->getRemoteURI()), peer->uri() + "/hop/0");
  // Once closed, the next lookup connects anew.
  dynamic_cast<ZUVI::BaseConnection*>(first->getConnection())->close(false);
  EXPECT_FALSE(first->getConnection()->isOpen());
  Common::SmartPtr<ZUVI::IRemoteObject> third = remoteObject(-1);
  EXPECT_NE(third->getConnection(), first->getConnection());
  EXPECT_TRUE(third->getConnection()->isOpen());
}

TEST_P(TwoProcesses, RedirectionsAreFollowedUpToTheLimit) {
  // Four redirections lead to "/hop/0".
  EXPECT_GT(lookup("Calculator", "/hop/4"), 0);
  try {
    lookup("Calculator", "/hop/5");
    FAIL() << "no exception";
  } catch (const ZUVI::InternalException& e) {
    EXPECT_STREQ(e.what(), "maximum number of redirections exceeded");
  }
  // A refused resource is the peer's error answer.
  try {
    lookup("Calculator", "/nowhere");
    FAIL() << "no exception";
  } catch (const ZUVI::RemoteException& e) {
    EXPECT_EQ(std::string(e.what()), "unable to open connection to '" + peer->uri() +
                                         "/nowhere' : resource '/nowhere' not found or accessible");
  }
}

// Waits for the call to wait for its reply (its handler registered; it is
// sent right after) before the connection closes.
TEST_P(TwoProcesses, ClosingTheOwnConnectionFailsWaitingCallsWithAbandoned) {
  Common::SmartPtr<ICalculator> calc = calculator();
  Common::SmartPtr<ZUVI::IRemoteObject> remote = remoteObject(-1);
  auto waiting =
      std::async(std::launch::async, [&] { return outcome([&] { return calc->sleepFor(3000); }); });
  ASSERT_TRUE(awaitWaitingCall(remote->getConnection()));
  dynamic_cast<ZUVI::BaseConnection*>(remote->getConnection())->close(false);
  EXPECT_EQ(waiting.get(), "remote abandoned");
  EXPECT_EQ(outcome([&] { return calc->add(1, 2); }),
            "lost Connection to remote object has been terminated");
}

// The peer's process dies while a call waits for its reply: the call fails
// as soon as the connection learns of the drop, with the error of a closed
// connection, not at the end of its (here long) invocation time-out. The
// calculator is looked up with the patient client.
TEST_P(TwoProcesses, APeersDropFailsWaitingCallsAtOnce) {
  const int id = lookup("Calculator");
  client->shutdown(false);
  client = makeClient(120000);
  Common::SmartPtr<ZUVI::IRemoteObject> remote = remoteObject(id);
  Common::SmartPtr<ICalculator> calc = CalculatorStub::create(remote.get());
  auto waiting =
      std::async(std::launch::async, [&] { return outcome([&] { return calc->sleepFor(60000); }); });
  ASSERT_TRUE(awaitWaitingCall(remote->getConnection()));
  peer->kill();
  EXPECT_EQ(waiting.get(), "remote abandoned");
  EXPECT_FALSE(remote->getConnection()->isOpen());
  EXPECT_EQ(outcome([&] { return calc->add(1, 2); }),
            "lost Connection to remote object has been terminated");
}

TEST(ClientConnection, ASchemeWithoutTransportIsRefusedBeforeConnecting) {
  Common::SmartPtr<ZUVI::ICore> client = clientCore();
  for (const char* uri : {"ws://127.0.0.1:1/a/b?-1", "udp://127.0.0.1:1?-1"}) {
    try {
      Common::SmartPtr<ZUVI::IRemoteObject> remote(client->uri2object(uri, nullptr));
      ADD_FAILURE() << uri;
    } catch (const ZUVI::InvalidUseException& e) {
      const std::string scheme(uri, std::strchr(uri, ':'));
      EXPECT_EQ(std::string(e.what()), "transport protocol '" + scheme + "' not found");
    }
  }
  client->shutdown(false);
}

TEST(ClientConnection, ATargetWithoutPortIsNeverCached) {
  Common::SmartPtr<ZUVI::ICore> client = clientCore();
  kobtest::LogCapture warnings("ZUVI.Core.ConnectionStore", log4cxx::Level::getWarn());
  // Nothing listens on port 0: the attempt fails after the warning.
  EXPECT_ANY_THROW(
      Common::SmartPtr<ZUVI::IRemoteObject>(client->uri2object("tcp://127.0.0.1/x?-1", nullptr)));
  ASSERT_FALSE(warnings.lines().empty());
  EXPECT_EQ(warnings.lines()[0].message,
            "because no port is given in 'tcp://127.0.0.1/x', this connection will always be "
            "created (never cached)");
  client->shutdown(false);
}

// A started connection store of its own with a fake "binary" protocol, for
// tests of the client side's lookups.
struct FakeBinaryStore {
  FakeBinaryStore()
      : config(ZUVI::ICore::standardConfig()),
        store(new ZUVI::ConnectionStore(nullptr, config.get(), nullptr, nullptr)),
        binary(new FakeProtocol("binary")) {
    store->registerPacketProtocol(binary.get());
    store->startup();
  }
  ~FakeBinaryStore() { store->shutdown(false); }

  Common::SmartPtr<ZUVI::IConfig> config;
  Common::SmartPtr<ZUVI::ConnectionStore> store;
  Common::SmartPtr<FakeProtocol> binary;
};

// Every interface is no peer: a wildcard host is refused before anything
// is connected; a target whose connection would be stored under another
// address than the one asked for leaves no connection behind.
TEST(ClientConnection, AWildcardTargetIsRefusedAndNoConnectionIsLeftBehind) {
  ServingCore server;
  const std::string port = server.uri.substr(server.uri.rfind(':') + 1);
  FakeBinaryStore client;
  ZUVI::ConnectionStore* store = client.store.get();
  struct Case {
    std::string target;
    std::string message;
  };
  const Case cases[] = {
      {"tcp://:" + port, "cannot connect to 'tcp://:" + port + "': the host names no peer"},
      {"tcp://*:" + port, "cannot connect to 'tcp://*:" + port + "': the host names no peer"},
      {"tcp://0.0.0.0:" + port, "unexpected null connection retrieved"},
  };
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      try {
        store->obtain(c.target.c_str(), nullptr);
        ADD_FAILURE() << c.target;
      } catch (const ZUVI::Exception& e) {
        EXPECT_EQ(std::string(e.what()), c.message) << c.target;
      }
      EXPECT_EQ(store->getConnectionCount(), 0) << c.target;
    }
  }
}

// A target whose kernel never answers the connect (its accept queue is
// full) fails after ConnectTimeout, not after the system's own time-out of
// minutes; the upper bound leaves a slow sanitized run room between them.
TEST(ClientConnection, ATargetThatNeverAnswersFailsAfterConnectTimeout) {
  kobtest::SilentListener silent;
  Common::SmartPtr<ZUVI::IConfig> config(ZUVI::ICore::standardConfig());
  config->setConnectTimeout(500);
  Common::SmartPtr<ZUVI::ICore> client(ZUVI::ICore::createInstance(nullptr, config.get()));
  const auto start = std::chrono::steady_clock::now();
  try {
    Common::SmartPtr<ZUVI::IRemoteObject> remote(
        client->uri2object((silent.uri() + "?-1").c_str(), nullptr));
    ADD_FAILURE() << "connected";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()),
              "Unable to connect to '" + silent.uri() + "': Connection timed out");
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(450));
  EXPECT_LT(took, std::chrono::seconds(30));
  client->shutdown(false);
}

// The cache is keyed by the numeric address the channel reports: a target
// named by host name finds the connection stored under its address.
TEST(ClientConnection, ATargetByNameFindsTheConnectionStoredUnderItsAddress) {
  ServingCore server;
  FakeBinaryStore client;
  ZUVI::ConnectionStore* store = client.store.get();
  FakeProtocol* binary = client.binary.get();
  Common::SmartPtr<FakeChannel> channel(new FakeChannel("tcp://127.0.0.1:1", server.uri));
  Common::SmartPtr<ZUVI::Connection> stored(
      new ZUVI::Connection(nullptr, store, false, channel.get(), binary, nullptr, nullptr));
  store->storeConnection(stored.get());
  const std::string byName = "tcp://localhost:" + server.uri.substr(server.uri.rfind(':') + 1);
  Common::SmartPtr<ZUVI::Connection> got = store->obtain(byName.c_str(), nullptr);
  EXPECT_EQ(got.get(), stored.get());
  EXPECT_EQ(store->getConnectionCount(), 1);
}

// A core of this process relays a request to the peer process: the client's calls
// reach the peer's objects through a forwarding pair in the middle. The
// pair's two channels are served by different reactor threads of the
// relaying core, whose tick is far beyond the calls' time-out: each half
// wakes the other's thread when it has bytes for it.
TEST(Relay, ARelayingCoreForwardsCallsBothWays) {
  kobtest::PeerProcess peer(ZUVI_CONNECTION_PEER);
  ServingCore relay(5000, [](ZUVI::IConfig& config) { config.setReactorSelectTimeout(600000); });
  relay.resolver->setRelayTarget(peer.uri());
  Common::SmartPtr<ZUVI::ICore> client = clientCore();
  const std::string through = relay.uri + "/relay";
  Common::SmartPtr<ZUVI::IRemoteObject> storeObject(
      client->uri2object((through + "?-1").c_str(), nullptr));
  Common::SmartPtr<internals::IObjectStore> store(
      internals::ObjectStoreStub::create(storeObject.get()));
  const int id = store->getObjectId(L"Calculator");
  Common::SmartPtr<ZUVI::IRemoteObject> remote(
      client->uri2object((through + "?" + std::to_string(id)).c_str(), nullptr));
  Common::SmartPtr<ICalculator> calc = CalculatorStub::create(remote.get());
  EXPECT_EQ(outcome([&] { return calc->add(40, 2); }), "result 42");
  EXPECT_EQ(outcome([&] { return calc->fail(0, 7); }), "user 7 user failure");
  EXPECT_EQ(std::string(remote->getConnection()->getRemoteURI()), through);
  // The peer going away closes the pair, and so the client's connection.
  peer.kill();
  EXPECT_TRUE(kobtest::eventually([&] { return !remote->getConnection()->isOpen(); },
                                  std::chrono::seconds(5)));
  client->shutdown(false);
}

INSTANTIATE_TEST_SUITE_P(Encodings, TwoProcesses, ::testing::Values("binary", "json"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace zuviconntest
