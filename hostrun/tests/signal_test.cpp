// Real signals sent to a process that hosts a service (hostrun_testhost):
// the console run's Control-C, close, Control-Break and SIGTERM, the service
// run's SIGTERM, SIGINT and SIGHUP, and SIGTERM with no run under way.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "support/scratchdir.h"
#include "testing/childprocess.h"
#include "testing/notifysocket.h"

namespace hostruntest {

using kobtest::ChildProcess;
using kobtest::NotifySocket;
namespace {

TEST(SignalTest, ConsoleSignalsThatStopTheRunEndItWithExitInstanceAndZero) {
  struct Case {
    int signal;
    const char* name;
    std::string beeps;
  };
  const Case kCases[] = {
      {SIGINT, "SIGINT (Control-C)", "beep 750 300\n"},
      {SIGHUP, "SIGHUP (console closed)", "beep 600 200\n"},
      {SIGTERM, "SIGTERM", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ChildProcess host(HOSTRUN_TESTHOST, {"console"});
    ASSERT_TRUE(host.waitForLine("ready")) << host.output();
    host.signal(c.signal);
    host.wait();
    EXPECT_TRUE(host.exited());
    EXPECT_EQ(host.exitCode(), 0);
    EXPECT_EQ(host.output(), "init\nready\n" + c.beeps + "exit\nresult 0\n");
    EXPECT_EQ(host.errors(), "");
  }
}

TEST(SignalTest, ControlBreakBeepsOncePerRegistrationAndEndsTheProcessWithoutExitInstance) {
  ChildProcess host(HOSTRUN_TESTHOST, {"console"});
  ASSERT_TRUE(host.waitForLine("ready")) << host.output();
  host.signal(SIGQUIT);
  host.wait();
  EXPECT_TRUE(host.killedBy(SIGQUIT));
  EXPECT_EQ(host.output(), "init\nready\nbeep 900 200\nbeep 900 200\n");
}

// SIGTERM and SIGINT stop the service run through its status reports;
// SIGHUP is noted and the service goes on. No unit is needed: systemd
// started it.
TEST(SignalTest, SigtermAndSigintStopTheServiceRunAndSighupLeavesItRunning) {
  struct Case {
    const char* name;
    std::vector<int> signals;  // the last one stops the run
    std::string noted;         // what the run prints for the others
  };
  const Case kCases[] = {
      {"SIGTERM", {SIGTERM}, ""},
      {"SIGINT", {SIGINT}, ""},
      {"SIGHUP, then SIGTERM",
       {SIGHUP, SIGTERM},
       "Received SIGHUP: the service goes on (SIGTERM stops it)\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    ASSERT_EQ(mkdir(scratch.file("units").c_str(), 0755), 0);
    NotifySocket notify(scratch.path());
    ChildProcess host(
        HOSTRUN_TESTHOST, {"service"},
        {{"HOSTRUN_UNIT_DIR", scratch.file("units")}, {"NOTIFY_SOCKET", notify.path()}});
    ASSERT_TRUE(host.waitForLine("ready")) << host.output();
    for (std::size_t i = 0; i + 1 < c.signals.size(); ++i) {
      host.signal(c.signals[i]);
      ASSERT_TRUE(host.waitForLine(c.noted.substr(0, c.noted.size() - 1))) << host.output();
    }
    host.signal(c.signals.back());
    host.wait();
    EXPECT_TRUE(host.exited());
    EXPECT_EQ(host.exitCode(), 0);
    EXPECT_EQ(host.output(), "init\nready\n" + c.noted + "exit\nresult 0\n");
    EXPECT_EQ(host.errors(), "");
    EXPECT_EQ(notify.take(),
              (std::vector<std::string>{
                  "STATUS=Starting (step 1)\nEXTEND_TIMEOUT_USEC=60000000",
                  "READY=1\nSTATUS=Running",
                  "STOPPING=1\nSTATUS=Stopping (step 2)\nEXTEND_TIMEOUT_USEC=15000000",
                  "STATUS=Stopped",
              }));
    EXPECT_EQ(listDirectory(scratch.file("units")), "");
  }
}

TEST(SignalTest, WithNoRunUnderWaySigtermTakesItsDefaultActionAndControlCIsSwallowed) {
  ScratchDir scratch;
  ASSERT_EQ(mkdir(scratch.file("units").c_str(), 0755), 0);
  NotifySocket notify(scratch.path());
  const std::map<std::string, std::string> environment{{"HOSTRUN_UNIT_DIR", scratch.file("units")},
                                                       {"NOTIFY_SOCKET", notify.path()}};
  for (const char* mode : {"console", "service"}) {
    SCOPED_TRACE(mode);
    ChildProcess host(HOSTRUN_TESTHOST, {mode, "idle"}, environment);
    ASSERT_TRUE(host.waitForLine("idle")) << host.output();
    host.signal(SIGTERM);
    host.wait();
    EXPECT_TRUE(host.killedBy(SIGTERM)) << host.output();
  }

  // The console handler stays: Control-C beeps and is handled, stopping
  // nothing, until SIGTERM ends the process.
  ChildProcess host(HOSTRUN_TESTHOST, {"console", "idle"});
  ASSERT_TRUE(host.waitForLine("idle")) << host.output();
  host.signal(SIGINT);
  ASSERT_TRUE(host.waitForLine("beep 750 300")) << host.output();
  host.signal(SIGTERM);
  host.wait();
  EXPECT_TRUE(host.killedBy(SIGTERM));
  EXPECT_EQ(host.output(), "init\nexit\nresult 0\nidle\nbeep 750 300\n");
}

}  // namespace
}  // namespace hostruntest
