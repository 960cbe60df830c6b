// ZUVI::Core: construction in order, refusal of unusable settings with the
// clean-up of what was started, shut-down in the reverse order, argument
// checks and the operations that do not need the network.
#include <cstdlib>

#include "core/statisticsimpl.h"
#include "recordingcursors.h"
#include "testing/logcapture.h"
#include "twocores.h"
#include "zuvi/childprocess.h"
#include "zuvi/exception.h"
#include "zuvi/internals/statisticsservice.h"
#include "zuvi/objectregistrar.h"
#include "zuvi/statistics.h"

namespace zuvicoretest {
namespace {

// Waits for the core's threads to be gone from the thread list, which
// they leave a little after they were joined.
TEST(CoreLifecycle, BuildsInOrderAndShutsDownInReverse) {
  // The JSON protocol is switched on so that its create and release steps appear in the trace
  // below.
  Common::SmartPtr<ZUVI::IConfig> config = testConfig();
  config->setJSONAllowed(true);
  // The capture must exist before makeCore, or the construction steps would be logged before
  // anyone records them.
  kobtest::LogCapture capture("ZUVI.Core.Core", log4cxx::Level::getTrace());
  Common::SmartPtr<ZUVI::Core> core = makeCore(config.get());
  // Shutting down right after construction puts the construction and shut-down traces next to each
  // other, so one list can check both orders.
  core->shutdown(true);
  // Construction steps come first, then shut-down undoes them in reverse: the object registry is
  // created second and destroyed last, and the statistics are initialized fourth and destroyed
  // third from last.
  const std::vector<std::string> expected = {
      "Initializing Configuration",
      "Creating object Registry",
      "Creating Packet Dispatcher",
      "Initializing Statistics",
      "Creating Local ObjectStore",
      "Creating Connection Store",
      "Starting Dispatcher Threads",
      "getStatistics",  // the packet handler takes the core's statistics
      "Registering the Object Store object for remote invocation",
      "Registering the Statistics Provider object for remote invocation",
      "Creating and registering JsonEncoding Packet protocol",
      "Creating and registering BinaryEncoding Packet protocol",
      "Initializing HeartbeatMonitorThread",
      "Starting ProcessManager",
      "Starting ChildProcessFactory",
      "Creating Remote ObjectStore Manager",
      "Stopping RemoteObjectStoreManager",
      "Stopping ChildProcessFactory",
      "Stopping ProcessManager",
      "deinitializing HeartbeatMonitorThread",
      "terminating all existing connections and services",
      "releasing BinaryEncoding Packet protocol",
      "releasing JsonRPC Packet protocol",
      "Unregistering Statistics Provider object",
      "Unregistering local ObjectStore object",
      "Stopping Dispatcher Threads",
      "Destroying Connection Store",
      "Destroying Local ObjectStore",
      "Destroying Statistics",
      "Destroying Dispatcher Pool",
      "Destroying object Registry",
  };
  // Only TRACE lines are compared; the INFO lines captured at the same time are checked separately
  // below.
  EXPECT_EQ(capture.messages(kobtest::atLevel("TRACE")), expected);
  const std::vector<std::string> info = capture.messages(kobtest::atLevel("INFO"));
  // Exactly three INFO lines are expected: one ending construction, one starting shut-down with
  // the prefix "deinitializing ", and one ending it.
  ASSERT_EQ(info.size(), 3u);
  EXPECT_NE(info[0].find(" initialized"), std::string::npos);
  EXPECT_EQ(info[1].rfind("deinitializing ", 0), 0u);
  EXPECT_NE(info[2].find(" deinitialized"), std::string::npos);
  EXPECT_EQ(awaitThreadsNamed("ZUVI.", 0), 0);
}

// Waits for the core's threads to be gone from the thread list, which
// they leave a little after they were joined.
TEST(CoreLifecycle, RefusesUnusableSettingsAndStopsWhatItStarted) {
  // The name only labels failure messages; the captureless lambdas convert to the plain function
  // pointer in set.
  struct Case {
    const char* name;
    void (*set)(ZUVI::IConfig*);
  };
  // Each of the two settings is tried both at zero and below zero.
  const Case cases[] = {
      {"no dispatcher threads", [](ZUVI::IConfig* c) { c->setDispatcherThreads(0); }},
      {"negative dispatcher threads", [](ZUVI::IConfig* c) { c->setDispatcherThreads(-3); }},
      {"empty packet buffers", [](ZUVI::IConfig* c) { c->setBinaryPacketBufferSize(0); }},
      {"negative packet buffers", [](ZUVI::IConfig* c) { c->setBinaryPacketBufferSize(-1); }},
  };
  for (const Case& c : cases) {
    // Each case gets a new config, so only one unusable setting is present at a time.
    Common::SmartPtr<ZUVI::IConfig> config = testConfig();
    c.set(config.get());
    installMemoryNetwork();
    EXPECT_THROW(ZUVI::ICore::createInstance(nullptr, config.get()), ZUVI::InvalidUseException)
        << c.name;
    EXPECT_EQ(awaitThreadsNamed("ZUVI.", 0), 0) << c.name;
    // A reference count of one means the failed construction released every reference it had taken
    // to the config.
    EXPECT_EQ(config->RefCount(), 1) << c.name;  // nothing of the core keeps it
  }
}

// After shut-down, every operation in the list must throw InvalidUseException with the same
// message, while createRemoteObject still returns a proxy.
TEST(CoreLifecycle, EveryOperationFailsOnceShutDownExceptMakingRemoteObjects) {
  Common::SmartPtr<ZUVI::Core> core = makeCore(testConfig().get());
  Common::SmartPtr<ZUVI::Core> other = makeCore(testConfig().get());
  // The second core gives the first one a connection end, so createRemoteObject has something to
  // attach to after shut-down.
  auto ends = MemoryConnection::join(core.get(), other.get());
  // Only the first core is shut down; the second core and both connection ends stay open until the
  // clean-up at the end.
  core->shutdown(false);
  Common::SmartPtr<CalculatorImpl> object(new CalculatorImpl());
  // The list starts with a second shutdown, so shutting down twice is refused as well.
  const std::function<void()> operations[] = {
      [&] { core->shutdown(false); },
      [&] { core->activate(object.get(), nullptr, 0); },
      [&] { core->getConfig(); },
      [&] { core->uri2object("mem://x?1", nullptr); },
      [&] { core->getObjectRegistrar(); },
      [&] { core->getProcessManager(); },
      [&] { core->startThreadPool("p", 1); },
      [&] { core->getStatistics(); },
      [&] {
        // The check passes whether createStatistics or getValues throws, as long as the message
        // matches.
        Common::SmartPtr<ZUVI::IStatistics>(createStatistics(core.get(), "", ""))->getValues("");
      },
  };
  for (const auto& operation : operations) {
    try {
      operation();
      // ADD_FAILURE rather than FAIL, because FAIL would return from the test and skip the
      // remaining operations.
      ADD_FAILURE() << "no exception";
    } catch (const ZUVI::InvalidUseException& e) {
      EXPECT_STREQ(e.what(), "core was already deinitialized");
    }
  }
  // Id 5 is not looked up anywhere; the proxy just carries the number it was given.
  Common::SmartPtr<ZUVI::IRemoteObject> remote(core->createRemoteObject(ends.first.get(), 5));
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->getId(), 5);
  // Both ends are closed before the second core is shut down.
  ends.first->close();
  ends.second->close();
  other->shutdown(false);
}

// Each case passes null for one argument and expects a message that names the interface, the
// method and that argument.
TEST(CoreLifecycle, ArgumentsAreCheckedFirst) {
  Common::SmartPtr<ZUVI::Core> core = makeCore(testConfig().get());
  std::vector<unsigned char> bytes;
  // A real record lets storeRecord get past its first argument, so its check of the protocol name
  // can be reached.
  internals::SnapShotKeyValue record;
  struct Case {
    std::function<void()> call;
    const char* message;
  };
  // With testConfig's settings no 'json' protocol is registered, so the last case has valid
  // arguments and still fails, on the name lookup.
  const Case cases[] = {
      {[&] { ZUVI::ICore::createInstance(nullptr, nullptr); },
       "ICore::createInstance: argument 'config' should not be null"},
      {[&] { core->uri2object(nullptr, nullptr); },
       "ICore::uri2object: argument 'szURI' should not be null"},
      {[&] { core->activate(nullptr, nullptr, 0); },
       "ICore::activate: argument 'hostedObj' should not be null"},
      {[&] { core->deactivate(nullptr); },
       "ICore::deactivate: argument 'hostedObj' should not be null"},
      {[&] { core->startListenService(nullptr, nullptr); },
       "ICore::startListenService: argument 'szBindURI' should not be null"},
      {[&] { core->getListenService(nullptr); },
       "ICore::getListenService: argument 'szBindURI' should not be null"},
      {[&] { core->getRemoteObjectRegister(nullptr, nullptr); },
       "ICore::getRemoteObjectRegister: argument 'szURI' should not be null"},
      {[&] { core->storeRecord(nullptr, bytes, nullptr); },
       "ICore::storeRecord: argument 'record' should not be null"},
      {[&] { core->storeRecord(&record, bytes, nullptr); },
       "ICore::storeRecord: argument 'szPacketProtocol' should not be null"},
      {[&] { core->loadRecord(&record, bytes, nullptr); },
       "ICore::loadRecord: argument 'szPacketProtocol' should not be null"},
      {[&] { core->run(nullptr); }, "ICore::run: argument 'slaveProcess' should not be null"},
      {[&] { core->activateInPool(nullptr, "Default", nullptr, 0); },
       "ICore2::activateInPool: argument 'hostedObj' should not be null"},
      {[&] { core->storeRecord(&record, bytes, "json"); }, "packet protocol 'json' not found"},
  };
  for (const Case& c : cases) {
    try {
      c.call();
      // ADD_FAILURE keeps the loop going and reports which message was expected.
      ADD_FAILURE() << c.message;
    } catch (const ZUVI::InvalidUseException& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  core->shutdown(false);
}

TEST(CoreLifecycle, RecordsGoThroughTheRegisteredProtocols) {
  internals::SnapShotKeyValue written;
  written.key = L"answer";
  written.value = std::int32_t{42};
  struct Case {
    bool json;
    bool binary;
  };
  // Three mixes of the two protocol switches are tried: both on, JSON only, and binary only.
  for (const Case c : {Case{true, true}, Case{true, false}, Case{false, true}}) {
    Common::SmartPtr<ZUVI::IConfig> config = testConfig();
    config->setJSONAllowed(c.json);
    config->setBinaryAllowed(c.binary);
    Common::SmartPtr<ZUVI::Core> core = makeCore(config.get());
    for (const char* name : {"json", "binary"}) {
      // allowed holds whichever switch applies to the protocol that is being tried.
      const bool allowed = std::string(name) == "json" ? c.json : c.binary;
      std::vector<unsigned char> bytes;
      // A protocol that is not registered makes storeRecord throw, which skips the load and goes
      // to the catch block.
      try {
        core->storeRecord(&written, bytes, name);
        internals::SnapShotKeyValue read;
        core->loadRecord(&read, bytes, name);
        // Getting this far means storing and loading both succeeded, which must only happen for an
        // allowed protocol.
        EXPECT_TRUE(allowed) << name;
        EXPECT_EQ(read.key, L"answer") << name;
        // JSON carries dynamic values untyped; the binary form keeps the kind.
        if (std::string(name) == "binary") {
          EXPECT_EQ(read.value, written.value);
        }
      } catch (const ZUVI::InvalidUseException& e) {
        EXPECT_FALSE(allowed) << name;
        EXPECT_EQ(std::string(e.what()), "packet protocol '" + std::string(name) + "' not found");
      }
    }
    // Each core is shut down before the next mix of switches builds a new one.
    core->shutdown(false);
  }
}

// All three switches are turned off, yet the core is still built and shut down; the only effect is
// one warning per switch, in this order.
TEST(CoreLifecycle, DeprecatedTransportSwitchesAreOnlyWarnedAbout) {
  kobtest::LogCapture capture("ZUVI.Core.Core", log4cxx::Level::getWarn());
  Common::SmartPtr<ZUVI::IConfig> config = testConfig();
  config->setTCPAllowed(false);
  config->setSSLAllowed(false);
  config->setWebSocketAllowed(false);
  Common::SmartPtr<ZUVI::Core> core = makeCore(config.get());
  core->shutdown(false);
  const std::vector<std::string> expected = {
      "ignoring deprecated option to disable TCP connections",
      "ignoring deprecated option to disable SSL connections",
      "ignoring deprecated option to disable websocket connections",
  };
  EXPECT_EQ(capture.messages(kobtest::atLevel("WARN")), expected);
}

TEST(CoreLifecycle, ServiceObjectsTakeTheirIdsAndPools) {
  Common::SmartPtr<ZUVI::Core> core = makeCore(testConfig().get());
  // The statistics provider is registered under this name with id 1, so the first object an
  // application activates gets id 2.
  ZUVI::IObject* statistics = core->getObjectRegistrar()->lookupObject("@ZUVI.Statistics");
  ASSERT_NE(statistics, nullptr);
  EXPECT_EQ(statistics->getId(), 1);
  Common::SmartPtr<CalculatorImpl> first(new CalculatorImpl());
  core->activate(first.get(), __FILE__, __LINE__);
  EXPECT_EQ(first->getId(), 2);
  EXPECT_EQ(first->getCore(), core.get());
  core->deactivate(first.get());
  // Activating an object a second time after it was deactivated is refused.
  EXPECT_THROW(core->activate(first.get(), nullptr, 0), ZUVI::InvalidUseException);
  core->shutdown(false);
}

// A served object that reports its destruction.
class TrackedCalculator : public CalculatorImpl {
 public:
  // The flag belongs to the test and has to outlive the object, because the destructor writes
  // through this pointer.
  explicit TrackedCalculator(bool* destroyedFlag) : destroyed(destroyedFlag) {}

 protected:
  // With a protected destructor, only releasing the last reference destroys the object.
  ~TrackedCalculator() override { *destroyed = true; }

 private:
  bool* destroyed;
};

// Both objects are still active at shut-down; the registry warns about each one, giving its id,
// its interface name and where it was activated.
TEST(CoreLifecycle, ShutDownFreesObjectsLeftActivatedAndTheCore) {
  Common::SmartPtr<ZUVI::Core> core = makeCore(testConfig().get());
  // A second pool lets the test check that an object activated in a named pool is reported and
  // released too.
  core->startThreadPool("Extra", 1);
  bool droppedGone = false;
  bool keptGone = false;
  Common::SmartPtr<CalculatorImpl> dropped(new TrackedCalculator(&droppedGone));
  Common::SmartPtr<CalculatorImpl> kept(new TrackedCalculator(&keptGone));
  core->activate(dropped.get(), "served.cpp", 7);
  core->activateInPool(kept.get(), "Extra", nullptr, 0);
  const std::string name = kept->getInterfaceName();
  // The test gives up its own reference, so the registry decides when this object goes.
  dropped = nullptr;  // the registry holds the only reference now
  {
    kobtest::LogCapture capture("ZUVI.Core.ObjectRegistry", log4cxx::Level::getWarn());
    core->shutdown(false);
    const std::vector<std::string> expected = {
        "while terminating the following 2 HostedObjects(s) were active:",
        "still active: '2' and name '" + name + "' activated from served.cpp(7)",
        "still active: '3' and name '" + name + "' activated from (0)",
    };
    EXPECT_EQ(capture.messages(kobtest::atLevel("WARN")), expected);
  }
  // The registry went at its shut-down step and took the objects with it;
  // one the application still holds keeps its id and core until it goes.
  EXPECT_TRUE(droppedGone);
  // The test still holds kept, so shut-down has not destroyed it.
  EXPECT_FALSE(keptGone);
  EXPECT_EQ(kept->getId(), 3);
  EXPECT_EQ(kept->getCore(), core.get());
  // Releasing the last reference destroys it only now.
  kept = nullptr;
  EXPECT_TRUE(keptGone);
  // Nothing but this test holds the core: dropping it destroys it.
  EXPECT_EQ(core->RefCount(), 1);
}

// The server variable is checked before the cookie: with both unset the server is reported, and
// once it is set the cookie is reported.
TEST(CoreLifecycle, GatewayRegistrationNeedsItsEnvironment) {
  Common::SmartPtr<ZUVI::Core> core = makeCore(testConfig().get());
  unsetenv("_ZUVI_REGISTER_SERVER");
  unsetenv("_ZUVI_REGISTER_COOKIE");
  try {
    core->registerAtGateway();
    ADD_FAILURE() << "no exception";
  } catch (const ZUVI::InternalException& e) {
    EXPECT_STREQ(
        e.what(),
        "ICore::registerAtGateway: environment variable  '_ZUVI_REGISTER_SERVER' was not set");
  }
  setenv("_ZUVI_REGISTER_SERVER", "mem://parent", 1);
  try {
    core->registerAtGateway();
    ADD_FAILURE() << "no exception";
  } catch (const ZUVI::InternalException& e) {
    EXPECT_STREQ(
        e.what(),
        "ICore::registerAtGateway: environment variable  '_ZUVI_REGISTER_COOKIE' was not set");
  }
  // The variable is cleared again so later tests in the same process do not see it.
  unsetenv("_ZUVI_REGISTER_SERVER");
  core->shutdown(false);
}

TEST(CoreLifecycle, ObjectReferencesOutsideAServedCall) {
  Common::SmartPtr<ZUVI::Core> core = makeCore(testConfig().get());
  zuvitest::RecordingInserter inserter;
  static const char* const fields[] = {"object", nullptr};
  inserter.pushFieldNames(fields);
  // A null object goes in as id 0, and an activated object goes in as its own id, as the checks on
  // the entries confirm.
  core->insertSkeletonObject(inserter, 0, nullptr);
  Common::SmartPtr<CalculatorImpl> object(new CalculatorImpl());
  core->activate(object.get(), nullptr, 0);
  core->insertSkeletonObject(inserter, 0, object.get());
  inserter.popFieldNames();
  // The extractor reads back the values the inserter recorded.
  zuvitest::RecordingExtractor extractor(inserter);
  extractor.pushFieldNames(fields);
  EXPECT_EQ(core->extractRemoteObject(extractor, 0), nullptr);  // id 0
  EXPECT_EQ(core->extractRemoteObject(extractor, 0), nullptr);  // no served call
  extractor.popFieldNames();
  // The two ids written are at entries 1 and 2 of the recording.
  EXPECT_EQ(std::any_cast<std::int32_t>(inserter.entries()[1].value), 0);
  EXPECT_EQ(std::any_cast<std::int32_t>(inserter.entries()[2].value), object->getId());

  kobtest::LogCapture capture("ZUVI.Core.Core", log4cxx::Level::getTrace());
  // With no connection, createRemoteObject returns null and logs a placeholder where the
  // connection name would go.
  EXPECT_EQ(core->createRemoteObject(nullptr, 3), nullptr);
  ASSERT_FALSE(capture.lines().empty());
  EXPECT_EQ(capture.lines()[0].message, "createRemoteObject( '<no connection>', 3 )");
  core->shutdown(false);
}

TEST(CoreLifecycle, ASlaveWithoutItsMasterEndsAtOnce) {
  // The master's URI is empty: looking it up fails like any other step
  // but the registration.
  unsetenv("JYX_MASTER_URI");
  // The callbacks do nothing; the test only checks what run returns.
  class Slave : public ZUVI::ISlaveProcess {
   public:
    void onStarted(ZUVI::ICore*) override {}
    void onStopped(ZUVI::ICore*) override {}
    void onMasterAlive() override {}
    void onMasterLost() override {}
  };
  Common::SmartPtr<ZUVI::Core> core = makeCore(testConfig().get());
  Common::SmartPtr<Slave> slave(new Slave());
  // run returns -3 instead of running the slave.
  EXPECT_EQ(core->run(slave.get()), -3);
  core->shutdown(false);
}

}  // namespace
}  // namespace zuvicoretest
