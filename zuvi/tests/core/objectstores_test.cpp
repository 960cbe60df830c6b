// Object stores and statistics: names of served objects, their lookup from
// another core (directly at id -1 and by URI), and the "idleTime" figure.
#include <atomic>
#include <chrono>
#include <thread>

#include "core/objectstores.h"
#include "core/statisticsimpl.h"
#include "testing/logcapture.h"
#include "twocores.h"
#include "zuvi/exception.h"
#include "zuvi/internals/objectstore.h"
#include "zuvi/objectregistrar.h"
#include "zuvi/statistics.h"

namespace zuvicoretest {
namespace {

// Registering a second object under a name replaces the first, and ids come from each object's
// activate call. A lookup differing only in case finds nothing and logs one warning. An object
// that was never activated reports id 0, as a missing name does.
TEST(CoreLocalObjectStore, NamesMapToObjectsExactly) {
  Common::SmartPtr<ZUVI::LocalObjectStore> store(new ZUVI::LocalObjectStore());
  Common::SmartPtr<CalculatorImpl> first(new CalculatorImpl());
  Common::SmartPtr<CalculatorImpl> second(new CalculatorImpl());
  first->activate(4, nullptr);
  second->activate(5, nullptr);
  ZUVI::IObjectRegistrar* registrar = store.get();
  registrar->registerObject("KOBService", first.get());
  registrar->registerObject("KOBService", second.get());
  EXPECT_EQ(registrar->lookupObject("KOBService"), second.get());
  EXPECT_EQ(store->getObjectId(L"KOBService"), 5);
  {
    // The braces limit the capture of warnings from this logger to the one failing lookup, so
    // later misses in the test are not counted in the single expected line.
    kobtest::LogCapture capture("ZUVI.Core.LocalObjectStore", log4cxx::Level::getWarn());
    // Names are compared case-sensitively: "kobservice" does not match the registered
    // "KOBService", so the id is 0.
    EXPECT_EQ(store->getObjectId(L"kobservice"), 0);
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0].message, "request for named object 'kobservice' failed");
  }
  Common::SmartPtr<CalculatorImpl> idle(new CalculatorImpl());
  registrar->registerObject("idle", idle.get());
  EXPECT_EQ(store->getObjectId(L"idle"), 0);  // never activated
  // A null object may be registered under a name and is then returned as null; a null name also
  // yields null rather than throwing.
  registrar->registerObject("none", nullptr);
  EXPECT_EQ(registrar->lookupObject("none"), nullptr);
  EXPECT_EQ(registrar->lookupObject(nullptr), nullptr);
  // The second unregister of a name that is already gone is accepted without error.
  registrar->unregisterObject("KOBService");
  registrar->unregisterObject("KOBService");
  EXPECT_EQ(store->getObjectId(L"KOBService"), 0);
}

class CoreLookup : public TwoCores {
 protected:
  void SetUp() override {
    TwoCores::SetUp();
    server->getObjectRegistrar()->registerObject("calc", served.get());
    // publishCore puts the core in the map that MemoryConnectionStore::obtainConnection searches
    // by a URI's host.
    publishCore("server", server.get());
  }
  void TearDown() override {
    withdrawCore("server");
    TwoCores::TearDown();
  }
};

// Id -1 addresses the peer's object store itself, and a stub over it turns names into ids: the
// statistics object is 1, "calc" is 2 and an unknown name is 0.
TEST_F(CoreLookup, TheObjectStoreAnswersAtMinusOne) {
  Common::SmartPtr<ZUVI::IRemoteObject> remote(client->createRemoteObject(clientEnd.get(), -1));
  Common::SmartPtr<internals::IObjectStore> store(internals::ObjectStoreStub::create(remote.get()));
  EXPECT_EQ(store->getObjectId(L"@ZUVI.Statistics"), 1);
  EXPECT_EQ(store->getObjectId(L"calc"), served->getId());
  EXPECT_EQ(served->getId(), 2);  // the application's first object
  EXPECT_EQ(store->getObjectId(L"missing"), 0);
}

// Two lookups of one name share a connection and compare equal. A missing name gives null and a
// null name throws. The default provider instead throws for a missing name, naming the object and
// the remote.
TEST_F(CoreLookup, RemoteRegistersAndProvidersFindObjectsByName) {
  Common::SmartPtr<ZUVI::IObjectRegister> registry(
      client->getRemoteObjectRegister("mem://server", nullptr));
  Common::SmartPtr<ZUVI::IRemoteObject> first(registry->lookupRemoteObject("calc"));
  Common::SmartPtr<ZUVI::IRemoteObject> second(registry->lookupRemoteObject("calc"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->getId(), served->getId());
  // Both lookups use the same URI, and the memory store caches connections by URI, so the same
  // connection comes back.
  EXPECT_EQ(first->getConnection(), second->getConnection());
  EXPECT_TRUE(first->equals(second.get()));
  EXPECT_FALSE(first->equals(nullptr));
  Common::SmartPtr<ICalculator> stub(CalculatorStub::create(first.get()));
  EXPECT_EQ(stub->add(40, 2), 42);
  EXPECT_EQ(registry->lookupRemoteObject("missing"), nullptr);
  EXPECT_THROW(registry->lookupRemoteObject(nullptr), ZUVI::InvalidUseException);

  Common::SmartPtr<ZUVI::IRemoteObjectProvider> provider(
      ZUVI::IRemoteObjectProvider::createDefaultProvider(client.get(), "mem://server", nullptr));
  Common::SmartPtr<ZUVI::IRemoteObject> provided(provider->getObject("calc"));
  EXPECT_EQ(provided->getId(), served->getId());
  try {
    provider->getObject("missing");
    FAIL() << "no exception";
  } catch (const ZUVI::InvalidUseException& e) {
    EXPECT_STREQ(e.what(), "unable to retrieve 'missing' at remote 'mem://server'");
  }
}

// The id is read from the query: leading blanks and a sign are accepted and digits stop at the
// first other character ("7abc" gives 7). A zero, an absent query or a number too big for an int
// gives no object.
TEST_F(CoreLookup, ObjectURIsNameTheObjectInTheirQuery) {
  struct Case {
    const char* uri;
    int id;  // 0: no remote object
  };
  const Case cases[] = {
      {"mem://server?2", 2},           {"mem://server?-1", -1}, {"mem://server?7abc", 7},
      {"mem://server? +2", 2},         {"mem://server?0", 0},   {"mem://server", 0},
      {"mem://server?99999999999", 0},
  };
  for (const Case& c : cases) {
    Common::SmartPtr<ZUVI::IRemoteObject> remote(client->uri2object(c.uri, nullptr));
    // uri2object returns null for the cases expecting 0, so null and id 0 are compared alike.
    EXPECT_EQ(remote ? remote->getId() : 0, c.id) << c.uri;
  }
  Common::SmartPtr<ICalculator> stub(CalculatorStub::create(
      Common::SmartPtr<ZUVI::IRemoteObject>(client->uri2object("mem://server?2", nullptr))));
  EXPECT_EQ(stub->add(1, 2), 3);
  // A string without a scheme is rejected with some std::exception rather than a null object.
  EXPECT_THROW(client->uri2object("no scheme here", nullptr), std::exception);
}

// With no call received, the snapshot holds only "idleTime", and its value is compared with
// dateTime / 10000 to within a second. The filter matches only the empty string or the exact key:
// the prefix "idle" and "x" give no data but still a dateTime.
TEST(CoreStatistics, SnapshotsHoldIdleTimeForTheEmptyOrExactFilter) {
  Common::SmartPtr<ZUVI::Statistics> statistics(new ZUVI::Statistics());
  internals::StatisticsSnapshot snapshot;
  statistics->getSnapshot("", snapshot);
  ASSERT_EQ(snapshot.data.size(), 1u);
  EXPECT_EQ(snapshot.data[0].key, L"idleTime");
  // Nothing received yet: milliseconds since 1970.
  const std::int64_t sinceEpoch = snapshot.dateTime / 10000;
  EXPECT_NEAR(static_cast<double>(snapshot.data[0].value.get<std::int64_t>()),
              static_cast<double>(sinceEpoch), 1000.0);
  statistics->getSnapshot("idleTime", snapshot);
  EXPECT_EQ(snapshot.data.size(), 1u);
  for (const char* filter : {"idle", "x"}) {
    statistics->getSnapshot(filter, snapshot);
    EXPECT_TRUE(snapshot.data.empty()) << filter;
    EXPECT_GT(snapshot.dateTime, 0);
  }
}

// After one call, idleTime is below a minute both locally and remotely. Remote statistics hold an
// empty value until update fetches them. Once "@ZUVI.Statistics" is unregistered, creating
// statistics for that remote throws.
TEST_F(CoreLookup, StatisticsAreReadLocallyAndFromAnotherCore) {
  EXPECT_EQ(calculator->add(1, 1), 2);  // the server has just received a call
  Common::SmartPtr<ZUVI::IStatistics> local(createStatistics(server.get(), "", nullptr));
  std::map<std::string, ZUVI::AnyW> values = local->getValues(nullptr);
  ASSERT_EQ(values.count("idleTime"), 1u);
  EXPECT_LT(values["idleTime"].get<std::int64_t>(), 60000);
  EXPECT_TRUE(local->getValues("idle").empty());

  Common::SmartPtr<ZUVI::IRemoteStatistics> remote(
      ZUVI::IRemoteStatistics::getRemoteCoreStatistics(client.get(), "mem://server", nullptr));
  // Nothing is fetched before update, so the value has type code 0.
  EXPECT_TRUE(remote->getValue("idleTime").typeCode() == 0);
  remote->update("");
  EXPECT_LT(remote->getValue("idleTime").get<std::int64_t>(), 60000);
  Common::SmartPtr<ZUVI::IStatistics> viaName(createStatistics(client.get(), "mem://server", ""));
  EXPECT_EQ(viaName->getValues("idleTime").size(), 1u);

  // A core without "@ZUVI.Statistics" cannot be read.
  server->getObjectRegistrar()->unregisterObject("@ZUVI.Statistics");
  // Creating statistics needs the remote "@ZUVI.Statistics" object; the lookup failure surfaces as
  // the provider's message.
  try {
    createStatistics(client.get(), "mem://server", "");
    FAIL() << "no exception";
  } catch (const ZUVI::InvalidUseException& e) {
    EXPECT_STREQ(e.what(), "unable to retrieve '@ZUVI.Statistics' at remote 'mem://server'");
  }
}

// The remote statistics' handle renews its stub after a lost connection or
// a time-out, on whichever thread meets it; the id that another thread
// reads meanwhile stays valid.
TEST_F(CoreLookup, TheStatisticsHandlesIdSurvivesARenewedStub) {
  // The reader polls getId while the main thread renews the stub 200 times; any id other than 1
  // seen meanwhile counts as wrong.
  Common::SmartPtr<ZUVI::StatisticsPrioSingleton> handle(
      new ZUVI::StatisticsPrioSingleton(client.get(), "mem://server", ""));
  ASSERT_EQ(handle->getId(), 1);
  std::atomic<bool> renewing{true};
  std::atomic<int> wrong{0};
  std::thread reader([&] {
    while (renewing) {
      if (handle->getId() != 1) ++wrong;
    }
  });
  // Each getStub(true) call is a renewal that races the reader's getId.
  for (int i = 0; i < 200; ++i) handle->getStub(true);
  renewing = false;
  reader.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace zuvicoretest
