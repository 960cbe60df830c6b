// The slave loop, run by the test slave program against a master served by
// this test (TestMaster), or against a master in a process of its own (the
// test master program) that is killed or dies right after telling the
// slave to terminate. What the loop calls and logs comes from the slave's
// reports; how it ended from its exit code.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <string>
#include <vector>

#include "common/smartptr.h"
#include "processes.h"
#include "recorder.h"
#include "testcore.h"
#include "testmaster.h"
#include "zuvi/connectionservice.h"
#include "zuvi/objectregistrar.h"

namespace childtest {
namespace {

constexpr int kWait = 10000;
constexpr int kHeartbeat = 20;  // the slaves' heartbeat poll delay, ms

// The slave's "event" and "exit" lines, in order; "event onMasterAlive"
// once for any run of them.
std::vector<std::string> outline(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    if (line.rfind("event ", 0) != 0 && line.rfind("exit ", 0) != 0) continue;
    if (line == "event onMasterAlive" && !out.empty() && out.back() == line) continue;
    out.push_back(line);
  }
  return out;
}

bool hasLine(const std::vector<std::string>& lines, const std::string& wanted) {
  for (const std::string& line : lines) {
    if (line == wanted) return true;
  }
  return false;
}

class SlaveLoopTest : public ::testing::Test {
 protected:
  SlaveLoopTest() {
    uri = core->startListenService("tcp://127.0.0.1", nullptr)->getLocalURI();
    core->activate(master.get(), __FILE__, __LINE__);
    core->getObjectRegistrar()->registerObject("TestMaster", master.get());
  }
  ~SlaveLoopTest() override {
    core->getObjectRegistrar()->unregisterObject("TestMaster");
    core->deactivate(master.get());
    core->shutdown(false);
  }

  // Starts the test slave with the master variables given (none unset).
  pid_t startSlave(std::vector<std::pair<std::string, std::string>> variables) {
    const pid_t started = startChild(
        ZUVI_TEST_SLAVE,
        {ZUVI_TEST_SLAVE, std::to_string(recorder.port()), "run", std::to_string(kHeartbeat)},
        environmentWith(std::move(variables), {"JYX_MASTER_URI", "JYX_MASTER_NAME", "JYX_PROCID"}));
    pid = started;
    return started;
  }
  pid_t startSlaveOfTestMaster() {
    return startSlave(
        {{"JYX_MASTER_URI", uri}, {"JYX_MASTER_NAME", "TestMaster"}, {"JYX_PROCID", "proc-7"}});
  }

  Adopter adopter;
  Recorder recorder;
  Common::SmartPtr<ZUVI::ICore> core = makeCore();
  Common::SmartPtr<TestMaster> master{new TestMaster};
  std::string uri;
  std::atomic<pid_t> pid{0};
};

TEST_F(SlaveLoopTest, TerminatedByItsMasterItUnregistersAfterTheMonitorEnds) {
  std::atomic<bool> startedFirst{false};
  std::atomic<bool> heartbeatAfterUnregister{true};
  master->setHooks(
      [&](const std::wstring&) { startedFirst = recorder.waitFor(pid, "event onStarted", kWait); },
      [&](const std::wstring&) {
        // A heartbeat sent before the unregistration may still be served
        // after it, on another dispatcher thread of a slow machine: the
        // monitor ended without waiting for its answer. A second one, in
        // ten poll delays, means the monitor still runs.
        heartbeatAfterUnregister =
            master->heartbeatAfter(master->heartbeatCount() + 1, 10 * kHeartbeat);
      });
  startSlaveOfTestMaster();
  ASSERT_TRUE(master->waitFor("registerSlave proc-7", kWait));
  ASSERT_TRUE(recorder.waitFor(pid, "event onMasterAlive", kWait));
  master->lastSlave()->terminate();

  EXPECT_EQ(waitForExit(pid, kWait), 0);
  EXPECT_TRUE(recorder.waitFor(pid, "exit 0", kWait));
  EXPECT_TRUE(startedFirst);
  EXPECT_FALSE(heartbeatAfterUnregister);
  EXPECT_EQ(master->calls(),
            (std::vector<std::string>{"registerSlave proc-7", "unregisterSlave proc-7"}));
  EXPECT_EQ(outline(recorder.lines(pid)),
            (std::vector<std::string>{"event onStarted", "event onMasterAlive", "event onStopped",
                                      "exit 0"}));
}

TEST_F(SlaveLoopTest, ARefusedRegistrationEndsTheLoopWithMinusFour) {
  master->setAnswer(TestMaster::Answer::kRefuse);
  startSlaveOfTestMaster();
  EXPECT_EQ(waitForExit(pid, kWait), 252);
  // The child's last lines may still be on their way when it has ended.
  EXPECT_TRUE(recorder.waitFor(pid, "exit -4", kWait));
  const std::vector<std::string> lines = recorder.lines(pid);
  EXPECT_EQ(outline(lines),
            (std::vector<std::string>{"event onStarted", "event onStopped", "exit -4"}));
  EXPECT_TRUE(hasLine(lines, "log ERROR run: refused")) << ::testing::PrintToString(lines);
}

TEST_F(SlaveLoopTest, WithoutItsMasterTheLoopEndsBeforeAnyCallback) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> variables;
    int status;
    std::string exit;
  };
  const Case cases[] = {
      {"no variables", {}, 253, "exit -3"},
      {"unknown master name",
       {{"JYX_MASTER_URI", uri}, {"JYX_MASTER_NAME", "Nobody"}, {"JYX_PROCID", "proc-8"}},
       253,
       "exit -3"},
  };
  for (const Case& c : cases) {
    startSlave(c.variables);
    EXPECT_EQ(waitForExit(pid, kWait), c.status) << c.what;
    EXPECT_TRUE(recorder.waitFor(pid, c.exit, kWait)) << c.what;
    const std::vector<std::string> lines = recorder.lines(pid);
    EXPECT_EQ(outline(lines), std::vector<std::string>{c.exit}) << c.what;
    if (c.variables.size() == 3) {
      EXPECT_TRUE(hasLine(lines, "log ERROR error: unable to retrieve master with name 'Nobody'"))
          << ::testing::PrintToString(lines);
    } else {
      bool logged = false;
      for (const std::string& line : lines) logged |= line.rfind("log ERROR run: ", 0) == 0;
      EXPECT_TRUE(logged) << ::testing::PrintToString(lines);
    }
  }
  EXPECT_TRUE(master->calls().empty());
}

TEST_F(SlaveLoopTest, ATerminateBeforeTheRegistrationReturnsIsNotLost) {
  master->setAnswer(TestMaster::Answer::kTerminateAtOnce);
  startSlaveOfTestMaster();
  EXPECT_EQ(waitForExit(pid, kWait), 0);
  EXPECT_EQ(master->calls(),
            (std::vector<std::string>{"registerSlave proc-7", "unregisterSlave proc-7"}));
}

// Waits for the slave's last report line, which may reach the recorder
// after the slave has ended, before it reads the lines.
TEST_F(SlaveLoopTest, AKilledMasterIsLostOnceAndNotUnregisteredFrom) {
  const std::string port = std::to_string(recorder.port());
  const pid_t masterPid = startChild(
      ZUVI_TEST_MASTER,
      {ZUVI_TEST_MASTER, port, "wait", ZUVI_TEST_SLAVE, port, "run", std::to_string(kHeartbeat)},
      environmentWith({}));
  const int first = recorder.nextChild(kWait);
  const int second = recorder.nextChild(kWait);
  ASSERT_NE(second, 0);
  const int slavePid = first == masterPid ? second : first;
  ASSERT_TRUE(recorder.waitFor(masterPid, "registered", kWait));
  ASSERT_TRUE(recorder.waitFor(slavePid, "event onMasterAlive", kWait));

  ::kill(masterPid, SIGKILL);
  EXPECT_EQ(waitForExit(masterPid, kWait), 128 + SIGKILL);
  EXPECT_EQ(waitForExit(slavePid, kWait), 254);
  // The slave's last lines may reach the recorder after its exit.
  EXPECT_TRUE(recorder.waitFor(slavePid, "exit -2", kWait));
  EXPECT_EQ(outline(recorder.lines(slavePid)),
            (std::vector<std::string>{"event onStarted", "event onMasterAlive",
                                      "event onMasterLost", "event onStopped", "exit -2"}));
}

TEST_F(SlaveLoopTest, AMasterThatTerminatesItAndDiesNeverLeavesItHanging) {
  const std::string port = std::to_string(recorder.port());
  for (int round = 0; round < 4; ++round) {
    const pid_t masterPid = startChild(ZUVI_TEST_MASTER,
                                       {ZUVI_TEST_MASTER, port, "terminate-and-die",
                                        ZUVI_TEST_SLAVE, port, "run", std::to_string(kHeartbeat)},
                                       environmentWith({}));
    const int first = recorder.nextChild(kWait);
    const int second = recorder.nextChild(kWait);
    ASSERT_NE(second, 0) << "round " << round;
    const int slavePid = first == masterPid ? second : first;
    EXPECT_EQ(waitForExit(masterPid, kWait), 0) << "round " << round;
    const std::optional<int> status = waitForExit(slavePid, kWait);
    ASSERT_TRUE(status.has_value()) << "round " << round << ": the slave hangs";
    // Unregistered (0), master lost (-2) or the unregistration failed
    // (-3); or -4 when the master died before its reply to registerSlave
    // left (it wakes its createProcess before it answers).
    EXPECT_TRUE(*status == 0 || *status == 254 || *status == 253 || *status == 252)
        << "round " << round << ": " << *status;
  }
}

}  // namespace
}  // namespace childtest
