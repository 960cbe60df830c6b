// Resolving incoming requests: the default resolver, the answers of an
// application's resolver, failures turned into handshake results, and the
// connection factories.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "connection/connectionstore.h"
#include "connection/defaultresourceresolver.h"
#include "connection/forwardconnection.h"
#include "fakechannel.h"
#include "handshake/resourceresult.h"
#include "zuvi/config.h"
#include "zuvi/core.h"
#include "zuvi/exception.h"

namespace zuviconntest {
namespace {

using Encodings = std::vector<std::string>;

// A resolver that runs the test's function.
class ScriptedResolver : public ZUVI::IResourceResolver {
 public:
  using Script =
      std::function<void(net::IChannel*, const char*, const Encodings&, ZUVI::IResolveResult*)>;
  // Keeps the test's function. Each resolve call passes the channel, resource and encodings to it
  // and ignores the core, so every case decides which answers it gives on the result, or whether
  // it throws.
  explicit ScriptedResolver(Script run) : script(std::move(run)) {}
  void resolve(ZUVI::ICore*, net::IChannel* channel, const char* resource,
               const Encodings& encodings, ZUVI::IResolveResult* result) override {
    script(channel, resource, encodings, result);
  }

 private:
  Script script;
};

// An idle store speaking "binary" and "json", with the given resolver.
Common::SmartPtr<ZUVI::ConnectionStore> storeWith(ZUVI::IResourceResolver* resolver) {
  // Starts from the standard configuration. The other store arguments are null, and a null
  // resolver leaves the store with its default resolution.
  Common::SmartPtr<ZUVI::IConfig> config(ZUVI::ICore::standardConfig());
  Common::SmartPtr<ZUVI::ConnectionStore> store(
      new ZUVI::ConnectionStore(nullptr, config.get(), nullptr, resolver));
  // Registers "json" before "binary", yet the default resolver picks by the peer's order, not by
  // this one.
  store->registerPacketProtocol(Common::SmartPtr<FakeProtocol>(new FakeProtocol("json")).get());
  store->registerPacketProtocol(Common::SmartPtr<FakeProtocol>(new FakeProtocol("binary")).get());
  return store;
}

// The outcome of one resolution: the handshake result and whether a connection factory was handed
// back.
struct Resolved {
  ZUVI::ResourceResult result;
  bool factory;
};

Resolved resolve(ZUVI::ConnectionStore* store, const char* resource, const Encodings& encodings) {
  // Each resolution gets a fresh fake channel for the resolver to answer on; only the result and
  // the factory are kept.
  Common::SmartPtr<FakeChannel> channel(new FakeChannel("tcp://127.0.0.1:1", "tcp://127.0.0.1:2"));
  Common::SmartPtr<ZUVI::IConnectionFactory> factory;
  ZUVI::ResourceResult result =
      store->resolveConnectionFactory(channel.get(), resource, encodings, factory);
  // The factory is filled only on acceptance, so the tests expect one exactly when the code is 0.
  return {result, static_cast<bool>(factory)};
}

TEST(Resolution, TheDefaultResolverAcceptsOnlyTheEmptyResourceInThePeersOrder) {
  Common::SmartPtr<ZUVI::ConnectionStore> store = storeWith(nullptr);
  struct Case {
    const char* resource;
    Encodings encodings;
    int code;
    const char* message;
    int nativeCode;
  };
  // The chosen encoding is the first in the peer's list that the store speaks, e.g. {"xml","json"}
  // skips "xml" and gives "json". An empty list, or one of unknown names, gives -9. Any resource
  // but "" gives -10 with native code 404, even "/".
  const Case cases[] = {
      {"", {"binary", "json"}, 0, "binary", 0},
      {"", {"json", "binary"}, 0, "json", 0},
      {"", {"xml", "json"}, 0, "json", 0},
      {"", {"xml"}, -9, "none of the encodings are allowed/available", 0},
      {"", {}, -9, "none of the encodings are allowed/available", 0},
      {"/", {"binary"}, -10, "resource '/' not found or accessible", 404},
      {"/objects", {"binary"}, -10, "resource '/objects' not found or accessible", 404},
  };
  for (const Case& c : cases) {
    Resolved got = resolve(store.get(), c.resource, c.encodings);
    EXPECT_EQ(got.result.code, c.code) << c.resource;
    EXPECT_EQ(got.result.message, c.message) << c.resource;
    EXPECT_EQ(got.result.nativeCode, c.nativeCode) << c.resource;
    EXPECT_EQ(got.factory, c.code == 0) << c.resource;
  }
}

TEST(Resolution, AnApplicationsAnswersAndFailuresBecomeResults) {
  struct Case {
    const char* name;
    ScriptedResolver::Script script;
    int code;
    const char* message;
    int nativeCode;
  };
  // Each case gets its own resolver and store and asks for "/r" with only "binary". The expected
  // code, message and native code show how each answer or failure becomes a result.
  const Case cases[] = {
      {"reject with code 0",
       [](net::IChannel* ch, const char*, const Encodings&, ZUVI::IResolveResult* r) {
         // A rejection keeps its text but ends as -10 even with code 0, and the 0 is passed on as
         // the native code.
         r->reject(ch, 0, "go away");
       },
       -10, "go away", 0},
      {"redirect",
       [](net::IChannel* ch, const char*, const Encodings&, ZUVI::IResolveResult* r) {
         // A redirect becomes code 1 with the target URI as the message, and brings no factory.
         r->rejectRedirect(ch, "tcp://elsewhere:1/x");
       },
       1, "tcp://elsewhere:1/x", 0},
      {"the last answer decides",
       [](net::IChannel* ch, const char*, const Encodings& e, ZUVI::IResolveResult* r) {
         // Rejecting and then accepting on the same result yields the acceptance, with "binary" as
         // the only offered encoding.
         r->reject(ch, 403, "no");
         r->accept(ch, e);
       },
       0, "binary", 0},
      {"a standard exception",
       [](net::IChannel*, const char*, const Encodings&, ZUVI::IResolveResult*) {
         // An exception from the resolver becomes -1 with its what() text. Anything else thrown
         // becomes -1 with "unknown exception".
         throw std::runtime_error("resolver broke");
       },
       -1, "resolver broke", 0},
      {"another exception",
       [](net::IChannel*, const char*, const Encodings&, ZUVI::IResolveResult*) { throw 7; }, -1,
       "unknown exception", 0},
      {"no answer at all",
       [](net::IChannel*, const char*, const Encodings&, ZUVI::IResolveResult*) {}, -1,
       "resource '/r' was not resolved", 0},
  };
  // A resolver that returns without answering gives -1 with a message naming the resource, so
  // silence never counts as acceptance.
  for (const Case& c : cases) {
    Common::SmartPtr<ScriptedResolver> resolver(new ScriptedResolver(c.script));
    Common::SmartPtr<ZUVI::ConnectionStore> store = storeWith(resolver.get());
    Resolved got = resolve(store.get(), "/r", {"binary"});
    EXPECT_EQ(got.result.code, c.code) << c.name;
    EXPECT_EQ(got.result.message, c.message) << c.name;
    EXPECT_EQ(got.result.nativeCode, c.nativeCode) << c.name;
    EXPECT_EQ(got.factory, c.code == 0) << c.name;
  }
}

TEST(Resolution, ARegisteredProtocolNameCannotBeTakenAgain) {
  Common::SmartPtr<ZUVI::ConnectionStore> store = storeWith(nullptr);
  Common::SmartPtr<FakeProtocol> second(new FakeProtocol("json"));
  try {
    // A second protocol under a taken name throws InvalidUseException, with the name in its text.
    store->registerPacketProtocol(second.get());
    FAIL() << "no exception";
  } catch (const ZUVI::InvalidUseException& e) {
    EXPECT_STREQ(e.what(), "packet protocol 'json' already registered");
  }
  // The first "json" protocol stays registered and the offered list is unchanged: "binary" comes
  // before "json" although "json" was registered first.
  EXPECT_NE(store->getPacketProtocol("json").get(), second.get());
  EXPECT_EQ(store->offeredEncodings(), (Encodings{"binary", "json"}));
}

TEST(Resolution, TheStandardFactoryMakesNoConnectionForAWithdrawnProtocol) {
  Common::SmartPtr<ZUVI::ConnectionStore> store = storeWith(nullptr);
  Common::SmartPtr<FakeChannel> channel(new FakeChannel("tcp://127.0.0.1:1", "tcp://127.0.0.1:2"));
  Common::SmartPtr<ZUVI::IConnectionFactory> factory(
      new ZUVI::ConnectionStore::StandardConnectionFactory(store.get()));
  // "xml" was never registered, so the standard factory returns no connection and the store counts
  // none.
  EXPECT_FALSE(factory->createConnection(channel.get(), true, "xml", ""));
  EXPECT_EQ(store->getConnectionCount(), 0);
}

TEST(Resolution, AGatewayJoinKeepsTheMasterAndHandsEachSideItsHalf) {
  Common::SmartPtr<ZUVI::ConnectionStore> store = storeWith(nullptr);
  Common::SmartPtr<FakeChannel> requester(
      new FakeChannel("tcp://127.0.0.1:1", "tcp://127.0.0.1:5"));
  Common::SmartPtr<FakeChannel> provider(new FakeChannel("tcp://127.0.0.1:1", "tcp://127.0.0.1:6"));
  Common::SmartPtr<ZUVI::IConnectionFactory> forRequester;
  Common::SmartPtr<ZUVI::IConnectionFactory> forProvider;
  // Fills one factory for each side of a forwarded connection between the requester and the
  // provider.
  store->createForwardConnection(requester.get(), "/child", provider.get(), forRequester,
                                 forProvider);
  // The requester's side is made with the resource and the provider's with another text. Each
  // connection reports its own channel's remote URI.
  Common::SmartPtr<ZUVI::BaseConnection> master =
      forRequester->createConnection(requester.get(), true, "binary", "/child");
  Common::SmartPtr<ZUVI::BaseConnection> slave =
      forProvider->createConnection(provider.get(), true, "binary", "cookie");
  EXPECT_STREQ(master->getRemoteURI(), "tcp://127.0.0.1:5");
  EXPECT_STREQ(slave->getRemoteURI(), "tcp://127.0.0.1:6");
  // Only the master is counted, and it is found by the requester's URI. Closing it leaves the
  // store with none.
  EXPECT_EQ(store->getConnectionCount(), 1);
  EXPECT_EQ(store->getConnection(net::URI::FromString("tcp://127.0.0.1:5")).get(), master.get());
  master->close(false);
  EXPECT_EQ(store->getConnectionCount(), 0);
  // A proxy over nothing makes nothing.
  Common::SmartPtr<ZUVI::IConnectionFactory> empty(
      new ZUVI::ConnectionStore::ProxyConnectionFactory(nullptr));
  // A proxy factory built over null returns no connection.
  EXPECT_FALSE(empty->createConnection(requester.get(), true, "binary", ""));
}

}  // namespace
}  // namespace zuviconntest
