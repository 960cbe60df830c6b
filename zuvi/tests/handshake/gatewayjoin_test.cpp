// Gateway joins end to end: a listening core parks a request for a spawned
// child under the child's cookie, the child registers with that cookie, and
// the two channels are relayed through the gateway both ways, also by cores
// calling each other through it.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "calculatorimpl.h"
#include "common/smartptr.h"
#include "handshake/connectionhandshakebase.h"
#include "handshake/resourceresult.h"
#include "netfixture.h"
#include "testing/eventually.h"
#include "testing/rawsocket.h"
#include "zuvi/childprocess.h"
#include "zuvi/config.h"
#include "zuvi/connectionservice.h"
#include "zuvi/core.h"
#include "zuvi/remoteobject.h"
#include "zuvi/resourceresolver.h"
#include "zuvicoretest/calculator.h"

namespace {

using kobtest::eventually;
using kobtest::RawSocket;
using ZUVI::ConnectionHandshakeBase;
using ZUVI::ResourceResult;

// The cookie under which ParkingResolver parks "/child" requests; both tests present it again from
// the child's side, once in a raw provide and once through the registration environment, so the
// gateway can pair the two channels.
const char* const kCookie = "9b1f3c2e-child-cookie";

// Stands for the spawned child; the gateway only asks it for its cookie, which a later provide
// must match to complete the parked request.
class FakeSpawnedProcess : public ZUVI::ISpawnedProcess {
 public:
  const char* getCookie() override { return kCookie; }
};

// Parks requests for "/child" under the fake child's cookie and accepts the
// empty resource.
class ParkingResolver : public ZUVI::IResourceResolver {
 public:
  void resolve(ZUVI::ICore*, net::IChannel* channel, const char* resource,
               const std::vector<std::string>& encodings, ZUVI::IResolveResult* result) override {
    if (std::string(resource) == "/child") {
      result->acceptSpawned(channel, encodings, child);
      // Counted only after acceptSpawned has returned, so a test that sees the count rise knows
      // the request is parked before it connects the child.
      ++parked;
    } else {
      result->accept(channel, encodings);
    }
  }
  Common::SmartPtr<FakeSpawnedProcess> child{new FakeSpawnedProcess};
  // Atomic because the tests poll it through eventually while the gateway's handshakes call
  // resolve.
  std::atomic<int> parked{0};
};

Common::SmartPtr<ZUVI::ICore> makeCore(ZUVI::IResourceResolver* resolver) {
  Common::SmartPtr<ZUVI::IConfig> config(ZUVI::ICore::standardConfig());
  // Set on every core these tests make, whether gateway, child or client.
  config->setInvocationTimeout(5000);
  return ZUVI::ICore::createInstance(resolver, config);
}

class GatewayJoin : public ::testing::Test {
 protected:
  GatewayJoin() : resolver(new ParkingResolver), gateway(makeCore(resolver)) {
    gatewayURI = gateway->startListenService("tcp://127.0.0.1:0", nullptr)->getLocalURI();
    port = std::stoi(gatewayURI.substr(gatewayURI.rfind(':') + 1));
  }
  ~GatewayJoin() override { gateway->shutdown(false); }

  // Declared before gateway, so it is built first, as makeCore needs it, and destroyed after the
  // gateway that calls it.
  Common::SmartPtr<ParkingResolver> resolver;
  Common::SmartPtr<ZUVI::ICore> gateway;
  std::string gatewayURI;
  int port = 0;
};

TEST_F(GatewayJoin, RawPeersAreRelayedBothWaysAndAClosingSideIsDrainedFirst) {
  RawSocket client = RawSocket::connectTo(port);
  // The client asks for "/child" and offers only binary; the resolver parks it instead of
  // answering.
  EXPECT_TRUE(client.send(ConnectionHandshakeBase::requestText("/child", {"binary"})));
  // The child connects only once the request is parked, so its provide finds the cookie waiting.
  ASSERT_TRUE(eventually([&] { return resolver->parked == 1; }));
  RawSocket child = RawSocket::connectTo(port);
  // The child offers json and binary, but the client offered only binary, so binary is the
  // encoding both must receive.
  EXPECT_TRUE(child.send(ConnectionHandshakeBase::provideText(kCookie, {"json", "binary"}, {})));

  // Both channels get the same result, and only after it do relayed bytes flow.
  const std::string result = ConnectionHandshakeBase::resultText(ResourceResult(0, "binary", 0));
  ASSERT_EQ(client.receive(result.size()), result);
  ASSERT_EQ(child.receive(result.size()), result);

  // "to the child" is 12 bytes and "to the client" 13, so each receive reads exactly the relayed
  // text.
  EXPECT_TRUE(client.send("to the child"));
  EXPECT_EQ(child.receive(12), "to the child");
  EXPECT_TRUE(child.send("to the client"));
  EXPECT_EQ(client.receive(13), "to the client");

  // The child sends a block and goes at once: the client still gets all of
  // it before its own channel is closed.
  std::string block(512 * 1024, '\0');
  // 512 KiB of a pattern that changes with position, so a lost, duplicated or reordered piece
  // shows as a mismatch.
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7 + i / 1024);
  EXPECT_TRUE(child.send(block));
  // Dropping the child's socket right after the send makes the gateway close a side whose data is
  // still being relayed.
  child = RawSocket();
  std::string relayed;
  // awaitClose collects all that arrives before the client's side is closed; the whole block has
  // to be in it.
  EXPECT_TRUE(client.awaitClose(5000, &relayed));
  EXPECT_EQ(relayed.size(), block.size());
  EXPECT_TRUE(relayed == block);
}

TEST_F(GatewayJoin, ACoreCallsTheChildThatRegisteredWithTheCookie) {
  // Neither the child core nor the client core has a resolver; only the gateway resolves
  // resources.
  Common::SmartPtr<ZUVI::ICore> child = makeCore(nullptr);
  Common::SmartPtr<zuvicoretest::CalculatorImpl> served(new zuvicoretest::CalculatorImpl);
  child->activate(served.get(), __FILE__, __LINE__);
  Common::SmartPtr<ZUVI::ICore> client = makeCore(nullptr);

  // The gateway's "/child" resource followed by the served object's id after "?", so the lookup
  // reaches the object through whichever child registers with the cookie.
  const std::string objectURI = gatewayURI + "/child?" + std::to_string(served->getId());
  // uri2object waits until the gateway has joined the parked request with the child, so it runs on
  // another thread while this one registers the child.
  auto lookup = std::async(std::launch::async, [&] {
    return Common::SmartPtr<ZUVI::IRemoteObject>(client->uri2object(objectURI.c_str(), nullptr));
  });
  ASSERT_TRUE(eventually([&] { return resolver->parked == 1; }));
  ::setenv("_ZUVI_REGISTER_SERVER", gatewayURI.c_str(), 1);
  ::setenv("_ZUVI_REGISTER_COOKIE", kCookie, 1);
  // Called only after the request is parked and the environment above is set.
  child->registerAtGateway();

  // get() waits for the lookup to finish, which needs the registration to have been joined.
  Common::SmartPtr<ZUVI::IRemoteObject> remote = lookup.get();
  ASSERT_TRUE(remote);
  Common::SmartPtr<zuvicoretest::ICalculator> calculator =
      zuvicoretest::CalculatorStub::create(remote.get());
  // Both calls make the round trip client, gateway, child and back.
  EXPECT_EQ(calculator->add(20, 22), 42);
  EXPECT_EQ(calculator->echo(-5), -5);

  // Proxies are released before the client core is shut down, and the served object is deactivated
  // before the child core is.
  calculator = nullptr;
  remote = nullptr;
  client->shutdown(false);
  child->deactivate(served.get());
  child->shutdown(false);
}

}  // namespace
