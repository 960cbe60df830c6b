// A serving core over real connections under what its application, its
// callers and its own served methods do: a name registered anew while it is
// looked up, locally and by other processes' calls; many callers on many
// connections whose calls carry text to convert; many callers of every kind
// of call on many connections, some closing under load; connections opened
// while the reactors' tick is far off; a served method that shuts its core
// down.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/objectstores.h"
#include "servingcore.h"
#include "testing/eventually.h"
#include "testing/processprobes.h"
#include "zuvi/connection.h"
#include "zuvi/exception.h"
#include "zuvi/internals/objectstore.h"

#ifndef ZUVI_STRESS_CALLS
#define ZUVI_STRESS_CALLS 1000
#endif

namespace zuviconntest {
namespace {

// A client core that offers only the binary or only the JSON encoding, with
// the given invocation time-out (0: the standard one).
Common::SmartPtr<ZUVI::ICore> clientCoreSpeaking(bool binary, int invocationTimeout = 0) {
  Common::SmartPtr<ZUVI::IConfig> config(ZUVI::ICore::standardConfig());
  config->setBinaryAllowed(binary);
  config->setJSONAllowed(!binary);
  if (invocationTimeout > 0) config->setInvocationTimeout(invocationTimeout);
  return Common::SmartPtr<ZUVI::ICore>(ZUVI::ICore::createInstance(nullptr, config.get()));
}

// The network module's reactor threads running in this process.
int reactorThreads() { return kobtest::threadsNamed("ferrox2.Reactor"); }

TEST(ServingCore, ANameRegisteredAnewWhileItIsLookedUpLocallyAndOverTCP) {
  ServingCore server;
  Common::SmartPtr<ZUVI::ICore> client = clientCore();
  ZUVI::IObjectRegistrar* registrar = server.core->getObjectRegistrar();
  auto* local = dynamic_cast<internals::IObjectStore*>(registrar);
  ASSERT_NE(local, nullptr);
  Common::SmartPtr<ZUVI::IRemoteObject> remote(
      client->uri2object((server.uri + "?-1").c_str(), nullptr));
  Common::SmartPtr<internals::IObjectStore> overTCP(
      internals::ObjectStoreStub::create(remote.get()));

  // Every object under the name has id 9; the store holds the only
  // reference, so each registration frees the object before it.
  auto registerAnew = [registrar] {
    Common::SmartPtr<zuvicoretest::CalculatorImpl> object(new zuvicoretest::CalculatorImpl());
    object->activate(9, nullptr);
    registrar->registerObject("renewed", object.get());
  };
  registerAnew();

  std::atomic<bool> running{true};
  std::atomic<int> wrong{0};
  std::atomic<int> lookups{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    internals::IObjectStore* store = i % 2 == 0 ? local : overTCP.get();
    readers.emplace_back([&, store] {
      while (running) {
        if (store->getObjectId(L"renewed") != 9) ++wrong;
        ++lookups;
      }
    });
  }
  for (int i = 0; i < 3000 || lookups < 200; ++i) registerAnew();
  running = false;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(wrong.load(), 0);
  registrar->unregisterObject("renewed");
  client->shutdown(false);
}

// Callers on several threads of several client cores, each core on a
// connection of its own, in both encodings, look up a name that is not
// plain ASCII: every request converts wide text to UTF-8 on the calling
// thread and back on a dispatcher thread of the serving core, with the
// converters those threads keep. Each client core, with its one
// connection, runs one reactor thread; the serving core spreads the
// connections it accepted over more than one, and its shut-down ends them
// on all. Waits for the thread counts it checks (a thread is listed once it
// has named itself, until a little after its join) and for the connections
// to be seen closed.
TEST(ServingCore, ManyCallersOnManyConnectionsCarryText) {
  ASSERT_EQ(kobtest::awaitThreadsNamed("ferrox2.Reactor", 0), 0) << "a reactor of an earlier test";
  ServingCore server;
  const std::wstring name = L"Gr\u00FC\u00DFe \u20AC\U0001F600";
  auto* local = dynamic_cast<ZUVI::LocalObjectStore*>(server.core->getObjectRegistrar());
  ASSERT_NE(local, nullptr);
  local->registerObject(name.c_str(), server.calculator.get());
  const int id = server.calculator->getId();

  constexpr int kCores = 4;
  constexpr int kThreadsPerCore = 3;
  constexpr int kCalls = 150;
  std::vector<Common::SmartPtr<ZUVI::ICore>> clients;
  std::vector<Common::SmartPtr<internals::IObjectStore>> stores;
  std::vector<Common::SmartPtr<ZUVI::IRemoteObject>> remotes;
  for (int c = 0; c < kCores; ++c) {
    clients.push_back(clientCoreSpeaking(c % 2 == 0));
    Common::SmartPtr<ZUVI::IRemoteObject> remote(
        clients.back()->uri2object((server.uri + "?-1").c_str(), nullptr));
    stores.push_back(internals::ObjectStoreStub::create(remote.get()));
    remotes.push_back(remote);
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kCores * kThreadsPerCore; ++t) {
    internals::IObjectStore* store = stores[t % kCores].get();
    callers.emplace_back([&, store] {
      for (int i = 0; i < kCalls; ++i) {
        if (store->getObjectId(name.c_str()) != id) ++wrong;
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(wrong.load(), 0);
  local->unregisterObject(name.c_str());
  // Every reactor thread has served calls, so each has named itself; each
  // client core runs one.
  const int serving = reactorThreads();
  EXPECT_GE(serving - kCores, 2) << "the server's listening thread and at least one more";
  server.shutdown();
  EXPECT_EQ(kobtest::awaitThreadsNamed("ferrox2.Reactor", kCores), kCores);
  for (auto& remote : remotes) {
    EXPECT_TRUE(kobtest::eventually([&] { return !remote->getConnection()->isOpen(); }));
  }
  for (auto& client : clients) client->shutdown(false);
  EXPECT_EQ(kobtest::awaitThreadsNamed("ferrox2.Reactor", 0), 0);
}

// Callers on many threads of several client cores, each core on its own
// connection read by its own reactor, half in each encoding, make two-way
// calls (results and error replies, some with texts of tens of kilobytes),
// one-way calls and bypass calls to the "Priority" pool at once, while other cores open a
// connection, call and shut down under the load. Every answer reaches its own caller, every one-way
// call is served, and nothing waits when the calls are over.
TEST(ServingCore, ManyCallersOfEveryKindOnManyConnections) {
  ServingCore server;
  constexpr int kCores = 4;
  constexpr int kThreadsPerCore = 4;
  constexpr int kCalls = ZUVI_STRESS_CALLS / 5;
  std::vector<Common::SmartPtr<ZUVI::ICore>> clients;
  std::vector<Common::SmartPtr<zuvicoretest::ICalculator>> stubs;
  for (int c = 0; c < kCores; ++c) {
    clients.push_back(clientCoreSpeaking(c % 2 == 0, 60000));
    stubs.push_back(server.stubFrom(clients.back().get()));
  }
  std::atomic<int> wrong{0};
  std::atomic<int> pokes{0};
  std::atomic<bool> calling{true};
  std::vector<std::thread> threads;
  for (int t = 0; t < kCores * kThreadsPerCore; ++t) {
    zuvicoretest::ICalculator* calc = stubs[t % kCores].get();
    threads.emplace_back([&, calc, t] {
      for (int i = 0; i < kCalls; ++i) {
        const int value = t * 1000000 + i;
        if (i % 8 == 7) {
          // Large texts, whose buffers the encodings keep for the next one.
          const std::string text(32000 + 1000 * t + i, static_cast<char>('a' + t));
          if (calc->echoText(text.c_str()) != text) ++wrong;
          continue;
        }
        switch (i % 4) {
          case 0:
            if (calc->echo(value) != value) ++wrong;
            break;
          case 1:
            try {
              calc->fail(0, value);
              ++wrong;
            } catch (const ZUVI::UserException& e) {
              if (e.getErrorCode() != value) ++wrong;
            }
            break;
          case 2:
            calc->poke(value);
            ++pokes;
            break;
          default:
            if (calc->bypassThreadName() != "ZUVI.Disp.Prior") ++wrong;
        }
      }
    });
  }
  // Connections that open, call and close while the others are busy.
  std::atomic<int> churned{0};
  threads.emplace_back([&] {
    while (calling.load()) {
      Common::SmartPtr<ZUVI::ICore> passing = clientCore(60000);
      Common::SmartPtr<zuvicoretest::ICalculator> calc = server.stubFrom(passing.get());
      // Each one-way call goes before a two-way call on the same
      // connection, so it has started before the connection closes (one
      // that had not would be dropped).
      for (int i = 0; i < 5; ++i) {
        calc->poke(i);
        ++pokes;
        if (calc->add(i, churned) != i + churned) ++wrong;
      }
      calc = nullptr;
      passing->shutdown(false);
      ++churned;
    }
  });
  for (std::size_t t = 0; t + 1 < threads.size(); ++t) threads[t].join();
  calling = false;
  threads.back().join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GE(churned.load(), 1);
  bool served = false;
  for (int i = 0; i < 30 && !served; ++i) served = server.calculator->awaitPokes(pokes.load());
  EXPECT_TRUE(served);
  for (auto& client : clients) client->shutdown(false);
}

// With a reactor tick far beyond the connect time-out on both sides,
// connections open and serve calls all the same: each handshake message
// queued off the reactor thread wakes its reactor. The time-outs are a
// tenth of the tick, room enough for a slow sanitized run.
TEST(ServingCore, ConnectionsOpenWithoutWaitingForTheReactorsTick) {
  constexpr int kTenMinutes = 600000;
  constexpr int kMinute = 60000;
  ServingCore server(kMinute,
                     [](ZUVI::IConfig& config) { config.setReactorSelectTimeout(kTenMinutes); });
  for (int i = 0; i < 5; ++i) {
    Common::SmartPtr<ZUVI::IConfig> config(ZUVI::ICore::standardConfig());
    config->setReactorSelectTimeout(kTenMinutes);
    config->setConnectTimeout(kMinute);
    config->setInvocationTimeout(kMinute);
    Common::SmartPtr<ZUVI::ICore> client(ZUVI::ICore::createInstance(nullptr, config.get()));
    EXPECT_EQ(server.stubFrom(client.get())->add(i, 1), i + 1);
    client->shutdown(false);
  }
}

// A served method shuts its own core down, which closes the connection the
// call came on before the reply can go: the caller's call fails as soon as
// its side sees the connection close (not at its long time-out), and the
// serving core is freed once the serving thread has left. Waits for the
// served method's shut-down to return and for the serving thread to let go
// of the core.
TEST(ServingCore, AServedMethodShutsItsOwnCoreDown) {
  ServingCore server;
  Common::SmartPtr<ZUVI::ICore> core;
  core.swap(server.core);  // shut down by its served method, not by the fixture
  ZUVI::ICore* own = core.get();
  std::atomic<bool> shutDown{false};
  server.calculator->duringEcho = [own, &shutDown] {
    own->shutdown(false);
    shutDown = true;
  };
  Common::SmartPtr<ZUVI::ICore> client = clientCore(120000);
  Common::SmartPtr<zuvicoretest::ICalculator> calc = server.stubFrom(client.get());
  try {
    calc->echo(1);
    ADD_FAILURE() << "no exception";
  } catch (const ZUVI::RemoteException& e) {
    EXPECT_STREQ(e.what(), "abandoned");
  }
  ASSERT_TRUE(kobtest::eventually([&] { return shutDown.load(); }));
  EXPECT_THROW(core->getConfig(), ZUVI::InvalidUseException);
  server.calculator = nullptr;
  EXPECT_EQ(kobtest::awaitValue([&] { return core->RefCount(); }, [](long n) { return n <= 1; }),
            1);
  calc = nullptr;
  client->shutdown(false);
}

}  // namespace
}  // namespace zuviconntest
