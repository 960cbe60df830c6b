// Slave children of the master: what a slave is started with, the child a
// createProcess returns once registered (its object register, its close),
// many at once, a child that registers too late, twice or never
// unregisters, one that ends before it registers or is killed during a
// call, a quoted program, and the factory once its core is shut down. The
// slaves are the test slave program; this process adopts them to learn
// their exit codes.
#include "process/childprocessfactory.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/smartptr.h"
#include "core/packetconnection.h"
#include "core/packetfactory.h"
#include "processes.h"
#include "recorder.h"
#include "testcore.h"
#include "testing/eventually.h"
#include "testing/logcapture.h"
#include "zuvi/childprocess.h"
#include "zuvi/exception.h"
#include "zuvi/internals/slavemaster.h"
#include "zuvi/objectregistrar.h"
#include "zuvi/remoteobject.h"
#include "zuvichildtest/echo.h"

namespace childtest {
namespace {

constexpr int kWait = 10000;

// A slave of this process, for registering with a master by hand.
class IdleSlave : public SlaveMaster::SlaveSkeleton {
 public:
  void terminate() override {}
};

class ChildProcessFactoryTest : public ::testing::Test {
 protected:
  ~ChildProcessFactoryTest() override {
    if (core) core->shutdown(false);
  }

  void makeMaster(int registerTimeout = kWait, int unregisterTimeout = kWait) {
    core = makeCore([&](ZUVI::IConfig* c) {
      c->setSlaveRegisterTimeout(registerTimeout);
      c->setSlaveUnregisterTimeout(unregisterTimeout);
    });
  }
  ZUVI::IChildProcessFactory* factory() { return core->getChildProcessFactory(); }

  Common::SmartPtr<StartInfo> slave(const char* mode,
                                    const std::string& program = ZUVI_TEST_SLAVE) {
    return Common::SmartPtr<StartInfo>(
        new StartInfo({program, std::to_string(recorder.port()), mode, "20"}, true));
  }
  Common::SmartPtr<ZUVI::IChildProcess> create(const char* mode) {
    Common::SmartPtr<StartInfo> start = slave(mode);
    return Common::SmartPtr<ZUVI::IChildProcess>(factory()->createProcess(start.get()));
  }
  // Closes the child and checks that its slave ended with 0.
  void closeAndExpectExit(ZUVI::IChildProcess* child, int pid) {
    child->close();
    EXPECT_TRUE(recorder.waitFor(pid, "exit 0", kWait));
    EXPECT_EQ(waitForExit(pid, kWait), 0);
  }
  int echoThrough(ZUVI::IChildProcess* child, int value) {
    Common::SmartPtr<ZUVI::IRemoteObject> remote(
        child->getObjectRegister()->lookupRemoteObject("Echo"));
    Common::SmartPtr<IEcho> echo(EchoStub::create(remote.get()));
    return echo->echo(value);
  }

  Adopter adopter;
  Recorder recorder;
  Common::SmartPtr<ZUVI::ICore> core;
};

TEST_F(ChildProcessFactoryTest, ANullStartDescriptionIsRefused) {
  makeMaster();
  try {
    factory()->createProcess(nullptr);
    FAIL() << "no exception";
  } catch (const ZUVI::InvalidUseException& e) {
    EXPECT_STREQ(
        e.what(),
        "IChildProcessFactory::createProcess: argument 'processStartInfo' should not be null");
  }
}

// Waits for each reported variable, which may reach the recorder after the
// child has registered.
TEST_F(ChildProcessFactoryTest, ARegisteredChildIsReachedOverItsConnectionAndCloses) {
  makeMaster();
  Common::SmartPtr<ZUVI::IChildProcess> first = create("run");
  const int firstPid = recorder.nextChild(kWait);
  Common::SmartPtr<ZUVI::IChildProcess> second = create("run");
  const int secondPid = recorder.nextChild(kWait);
  ASSERT_NE(firstPid, 0);
  ASSERT_NE(secondPid, 0);

  const std::string uri = recorder.variable(firstPid, "JYX_MASTER_URI", kWait);
  EXPECT_TRUE(isLoopbackURI(uri)) << uri;
  EXPECT_EQ(recorder.variable(firstPid, "JYX_MASTER_NAME", kWait), "SlaveDriver");
  const std::string id = recorder.variable(firstPid, "JYX_PROCID", kWait);
  EXPECT_TRUE(isVersion4UUID(id)) << id;
  // One master for both.
  EXPECT_EQ(recorder.variable(secondPid, "JYX_MASTER_URI", kWait), uri);
  const std::string secondId = recorder.variable(secondPid, "JYX_PROCID", kWait);
  EXPECT_TRUE(isVersion4UUID(secondId)) << secondId;
  EXPECT_NE(secondId, id);

  // The register is looked up once, over the connection the slave
  // registered on.
  ZUVI::IObjectRegister* registry = first->getObjectRegister();
  EXPECT_EQ(first->getObjectRegister(), registry);
  Common::SmartPtr<ZUVI::IRemoteObject> echo(registry->lookupRemoteObject("Echo"));
  ASSERT_TRUE(echo);
  auto* child = dynamic_cast<ZUVI::ChildProcess*>(first.get());
  auto* stub = dynamic_cast<SlaveMaster::SlaveStub*>(child->getSlave());
  ASSERT_NE(stub, nullptr);
  EXPECT_EQ(echo->getConnection(), stub->remote->getConnection());
  EXPECT_EQ(echoThrough(first.get(), 11), 11);
  EXPECT_EQ(echoThrough(second.get(), 12), 12);

  closeAndExpectExit(first.get(), firstPid);
  closeAndExpectExit(second.get(), secondPid);
}

TEST_F(ChildProcessFactoryTest, SeveralThreadsCreateAndCloseAtOnce) {
  makeMaster();
  constexpr int kThreads = 4;
  constexpr int kRounds = 2;
  std::vector<std::thread> threads;
  std::atomic<int> answered{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        Common::SmartPtr<ZUVI::IChildProcess> child = create("run");
        if (echoThrough(child.get(), t * 10 + round) == t * 10 + round) ++answered;
        child->close();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(answered, kThreads * kRounds);
  for (int i = 0; i < kThreads * kRounds; ++i) {
    const int pid = recorder.nextChild(kWait);
    ASSERT_NE(pid, 0);
    EXPECT_EQ(waitForExit(pid, kWait), 0);
  }
}

TEST_F(ChildProcessFactoryTest, AChildThatRegistersTooLateIsRefused) {
  makeMaster(300);
  Common::SmartPtr<StartInfo> start = slave("hold");
  try {
    factory()->createProcess(start.get());
    FAIL() << "no exception";
  } catch (const ZUVI::TimeOutException& e) {
    EXPECT_STREQ(e.what(), "timeout while waiting for child process to register");
  }
  const int pid = recorder.nextChild(kWait);
  ASSERT_TRUE(recorder.waitFor(pid, "holding", kWait));
  recorder.send(pid, "go");
  EXPECT_EQ(waitForExit(pid, kWait), 252);  // -4: registration failed
  // The child's last lines may still be on their way when it has ended.
  EXPECT_TRUE(recorder.waitFor(pid, "exit -4", kWait));
  const std::vector<std::string> lines = recorder.lines(pid);
  const std::vector<std::string> events = {"event onStarted", "event onStopped", "exit -4"};
  std::vector<std::string> seen;
  for (const std::string& line : lines) {
    if (line.rfind("event ", 0) == 0 || line.rfind("exit ", 0) == 0) seen.push_back(line);
  }
  EXPECT_EQ(seen, events);
  bool logged = false;
  for (const std::string& line : lines) {
    logged |= line.rfind("log ERROR run: ", 0) == 0 &&
              line.find("wait for slave registration was abandoned") != std::string::npos;
  }
  EXPECT_TRUE(logged) << ::testing::PrintToString(lines);
}

// A child that ends before it registers (killed here, or never started)
// ends the wait as soon as its process is gone, not at the (here long)
// registration time-out; its id is refused should a registration still come.
TEST_F(ChildProcessFactoryTest, AChildThatEndsBeforeItRegistersEndsTheWaitAtOnce) {
  makeMaster(120000);
  Common::SmartPtr<StartInfo> held = slave("hold");
  auto waiting = std::async(std::launch::async, [&] {
    try {
      factory()->createProcess(held.get());
      return std::string("registered");
    } catch (const ZUVI::Exception& e) {
      return std::string(e.what());
    }
  });
  const int pid = recorder.nextChild(kWait);
  ASSERT_TRUE(recorder.waitFor(pid, "holding", kWait));
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  EXPECT_EQ(waiting.get(), "child process ended before it registered");
  EXPECT_EQ(waitForExit(pid, kWait), 128 + SIGKILL);

  Common::SmartPtr<StartInfo> missing = slave("run", "/nonexistent/zuvi_test_slave");
  try {
    factory()->createProcess(missing.get());
    ADD_FAILURE() << "no exception";
  } catch (const ZUVI::RuntimeException& e) {
    EXPECT_STREQ(e.what(), "child process could not be started");
  }
}

// A registered child killed while a call waits for its reply: the call
// fails as soon as the master's side sees the connection close, not at the
// end of its (here long) invocation time-out.
TEST_F(ChildProcessFactoryTest, ACallToAChildKilledMeanwhileFailsAtOnce) {
  core = makeCore([](ZUVI::IConfig* c) { c->setInvocationTimeout(120000); });
  Common::SmartPtr<ZUVI::IChildProcess> child = create("run");
  const int pid = recorder.nextChild(kWait);
  Common::SmartPtr<ZUVI::IRemoteObject> remote(
      child->getObjectRegister()->lookupRemoteObject("Echo"));
  Common::SmartPtr<IEcho> echo(EchoStub::create(remote.get()));
  auto waiting = std::async(std::launch::async, [&] {
    try {
      return std::to_string(echo->pause(60000));
    } catch (const ZUVI::Exception& e) {
      return std::string(e.what());
    }
  });
  auto* connection = dynamic_cast<ZUVI::PacketConnection*>(remote->getConnection());
  ASSERT_NE(connection, nullptr);
  ASSERT_TRUE(kobtest::eventually(
      [&] { return connection->getPacketFactory()->pendingCount() == 1; }));
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  EXPECT_EQ(waiting.get(), "abandoned");
  EXPECT_EQ(waitForExit(pid, kWait), 128 + SIGKILL);
}

// Waits for the reported variables, which may reach the recorder after the
// child has registered.
TEST_F(ChildProcessFactoryTest, OnlyTheRegisteringConnectionMayUnregisterAndIdsAreUnique) {
  makeMaster();
  Common::SmartPtr<ZUVI::IChildProcess> child = create("run");
  const int pid = recorder.nextChild(kWait);
  const std::string uri = recorder.variable(pid, "JYX_MASTER_URI", kWait);
  const std::string id = recorder.variable(pid, "JYX_PROCID", kWait);
  const std::wstring wideId(id.begin(), id.end());

  // Another process's core speaks to the same master.
  Common::SmartPtr<ZUVI::ICore> other = makeCore();
  Common::SmartPtr<IdleSlave> intruder(new IdleSlave);
  other->activate(intruder.get(), __FILE__, __LINE__);
  {
    Common::SmartPtr<ZUVI::IObjectRegister> registry(
        other->getRemoteObjectRegister(uri.c_str(), nullptr));
    Common::SmartPtr<ZUVI::IRemoteObject> remote(registry->lookupRemoteObject("SlaveDriver"));
    ASSERT_TRUE(remote);
    Common::SmartPtr<SlaveMaster::IMaster> master(SlaveMaster::MasterStub::create(remote.get()));
    kobtest::LogCapture capture("ZUVI.Core.MasterImpl", log4cxx::Level::getWarn());

    const std::string duplicate = "registerSlave: duplicate id '" + id + "' found";
    try {
      master->registerSlave(intruder.get(), wideId.c_str());
      ADD_FAILURE() << "no exception";
    } catch (const ZUVI::Exception& e) {
      EXPECT_NE(std::string(e.what()).find(duplicate), std::string::npos) << e.what();
    }
    EXPECT_THROW(master->unregisterSlave(wideId.c_str()), ZUVI::Exception);
    master->unregisterSlave(L"x");

    const std::vector<kobtest::LogLine> lines = capture.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].level, "ERROR");
    EXPECT_EQ(lines[0].message, duplicate);
    EXPECT_EQ(lines[1].level, "WARN");
    EXPECT_EQ(lines[1].message,
              "unregisterSlave: slave with id '" + id + "' was registered over another connection");
    EXPECT_EQ(lines[2].level, "WARN");
    EXPECT_EQ(lines[2].message, "unregisterSlave: slave with id 'x' was not found");
  }
  other->deactivate(intruder.get());
  other->shutdown(false);

  // The first registration stands.
  EXPECT_EQ(echoThrough(child.get(), 3), 3);
  closeAndExpectExit(child.get(), pid);
}

TEST_F(ChildProcessFactoryTest, AChildThatNeverUnregistersTimesOutTheClose) {
  makeMaster(kWait, 300);
  Common::SmartPtr<ZUVI::IChildProcess> child = create("deaf");
  const int pid = recorder.nextChild(kWait);
  try {
    child->close();
    FAIL() << "no exception";
  } catch (const ZUVI::TimeOutException& e) {
    EXPECT_STREQ(e.what(), "timeout while waiting for child process to unregister");
  }
  EXPECT_TRUE(recorder.waitFor(pid, "terminate ignored", kWait));
}

TEST_F(ChildProcessFactoryTest, AQuotedProgramStartsAndTheChildSeesTheQuotes) {
  makeMaster();
  const std::string quoted = std::string("\"") + ZUVI_TEST_SLAVE + "\"";
  Common::SmartPtr<StartInfo> start = slave("run", quoted);
  Common::SmartPtr<ZUVI::IChildProcess> child(factory()->createProcess(start.get()));
  const int pid = recorder.nextChild(kWait);
  EXPECT_TRUE(recorder.waitFor(pid, "arg0 " + quoted, kWait));
  closeAndExpectExit(child.get(), pid);
}

TEST_F(ChildProcessFactoryTest, AfterShutdownTheFactoryAndItsChildrenRefuseWork) {
  makeMaster();
  Common::SmartPtr<ZUVI::IChildProcess> child = create("run");
  const int pid = recorder.nextChild(kWait);
  // createProcess returns once the master has the registration, which may
  // be before its reply reaches the slave: a master shut down meanwhile
  // drops the reply, and the slave's registration fails (-4). The first
  // heartbeat answered comes after the reply.
  ASSERT_TRUE(recorder.waitFor(pid, "event onMasterAlive", kWait));
  Common::SmartPtr<ZUVI::IChildProcessFactory> kept(factory());
  core->shutdown(false);  // terminates the factory twice
  core = nullptr;

  Common::SmartPtr<StartInfo> start = slave("run");
  const std::function<void()> calls[] = {
      [&] { kept->createProcess(start.get()); },
      [&] { child->close(); },
      [&] { child->getObjectRegister(); },
  };
  for (const auto& call : calls) {
    try {
      call();
      ADD_FAILURE() << "no exception";
    } catch (const ZUVI::InvalidUseException& e) {
      EXPECT_STREQ(e.what(), "core was already deinitialized");
    }
  }
  // The slave runs on until it finds its master gone.
  EXPECT_EQ(waitForExit(pid, kWait), 254) << ::testing::PrintToString(recorder.lines(pid));
  EXPECT_TRUE(recorder.waitFor(pid, "event onMasterLost", kWait));
}

}  // namespace
}  // namespace childtest
