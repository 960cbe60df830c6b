// The KOBService program as a systemd service: installed, run by a stand-in
// for systemd (a notification socket in NOTIFY_SOCKET) and stopped with
// SIGTERM, run from a shell, removed; its logging configuration changed
// while it runs; and the crash-reporting library it is linked with.
#include <signal.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "programfixture.h"
#include "testing/eventually.h"
#include "testing/notifysocket.h"
#include "testing/rawsocket.h"
#include "testing/scratchdir.h"

namespace kobprogramtest {
namespace {

using ServiceProgramTest = ProgramTest;

// The program's own path, as the unit names it.
std::string ProgramFile() {
  char path[PATH_MAX];
  const char* real = realpath(KOBSERVICE_PROGRAM, path);
  return real != nullptr ? real : "";
}

// Takes what the socket received until a message equal to `last` has come
// (at most 30 s).
std::vector<std::string> TakeUntil(kobtest::NotifySocket& notify, const std::string& last) {
  std::vector<std::string> messages;
  kobtest::eventually(
      [&] {
        for (std::string& message : notify.take()) messages.push_back(std::move(message));
        return !messages.empty() && messages.back() == last;
      },
      std::chrono::seconds(30));
  return messages;
}

const char kStartPending[] =
    "STATUS=SERVICE_START_PENDING checkpoint=1 waithint=60000\nEXTEND_TIMEOUT_USEC=60000000";
const char kRunning[] = "READY=1\nSTATUS=SERVICE_RUNNING";
const char kStopPending[] =
    "STOPPING=1\nSTATUS=SERVICE_STOP_PENDING checkpoint=2 "
    "waithint=15000\nEXTEND_TIMEOUT_USEC=15000000";
const char kStopped[] = "STATUS=SERVICE_STOPPED";

// --install writes the unit, a second --install is refused; started by
// systemd the service reports its start, serves "KOBService" until SIGTERM
// and reports its stop; --uninstall removes the unit, a second is refused.
TEST_F(ServiceProgramTest, InstalledRunBySystemdAndUninstalled) {
  Outcome run = RunToEnd({"--install"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out,
            "INFO KOBService.Main - Installing KOB service\nService successfully installed\n");
  EXPECT_EQ(run.err, "");
  // The unit of the service's names (hostrun's tests pin the rest of it),
  // for automatic start, runs the program as built.
  const std::string unit = kobtest::readFile(UnitFile());
  EXPECT_EQ(unit.rfind("[Unit]\nDescription=ZELTO Kobrin Service\n", 0), 0u) << unit;
  EXPECT_NE(unit.find("\nExecStart=\"" + ProgramFile() + "\"\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nStateDirectory=KOBService\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\n[Install]\nWantedBy=multi-user.target\n"), std::string::npos) << unit;

  run = RunToEnd({"--install"});
  EXPECT_EQ(run.code, 253);  // -3
  EXPECT_EQ(run.err, "CreateService failed with error 17: File exists\n");

  kobtest::NotifySocket notify(scratch_.path());
  auto service = Start({}, {{"NOTIFY_SOCKET", notify.path()}});
  EXPECT_EQ(TakeUntil(notify, kRunning), (std::vector<std::string>{kStartPending, kRunning}));
  ASSERT_TRUE(kobtest::acceptsConnections(port_));
  ExpectRootServed(port_);
  service->signal(SIGTERM);
  run = Finish(*service);
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(TakeUntil(notify, kStopped), (std::vector<std::string>{kStopPending, kStopped}));
  EXPECT_NE(run.out.find("INFO KOBService.Main - Starting KOB service version 1.12.0.7\n"
                         "Service was successfully opened\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("INFO KOBService.Service - Exiting KOB service\n"), std::string::npos);
  EXPECT_EQ(run.err, "");
  EXPECT_FALSE(kobtest::acceptsConnections(port_));

  run = RunToEnd({"--uninstall"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out,
            "INFO KOBService.Main - Uninstalling KOB service\nService successfully uninstalled\n");
  EXPECT_EQ(kobtest::listDirectory(units_), "");

  run = RunToEnd({"--uninstall"});
  EXPECT_EQ(run.code, 254);  // -2
  EXPECT_EQ(run.err, "OpenService failed with error 2: No such file or directory\n");
}

// Run without an argument from a shell: the unit is registered for manual
// start, the service manager is not there, and the run ends with 1 without
// starting the service. The next run finds the unit.
TEST_F(ServiceProgramTest, RunFromAShellRegistersTheUnitAndEndsWithOne) {
  Outcome run = RunToEnd({});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.out,
            "INFO KOBService.Main - Starting KOB service version 1.12.0.7\nService installed "
            "successfully\n");
  EXPECT_EQ(
      run.err,
      "OpenService failed with error 2: No such file or directory\n"
      "StartServiceCtrlDispatcher failed with error 107: Transport endpoint is not connected\n");
  const std::string unit = kobtest::readFile(UnitFile());
  EXPECT_NE(unit.find("ExecStart=\"" + ProgramFile() + "\"\n"), std::string::npos) << unit;
  EXPECT_EQ(unit.find("[Install]"), std::string::npos) << unit;

  run = RunToEnd({});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.out,
            "INFO KOBService.Main - Starting KOB service version 1.12.0.7\nService was "
            "successfully opened\n");
  EXPECT_FALSE(kobtest::acceptsConnections(port_));
}

// A unit dir that does not exist: each switch ends with its runner's code
// for a service manager it cannot open.
TEST_F(ServiceProgramTest, AMissingUnitDirFailsEachSwitchWithItsCode) {
  struct Case {
    std::vector<std::string> arguments;
    int code;
  };
  const Case cases[] = {
      {{}, 254},               // -2
      {{"--install"}, 254},    // -2
      {{"--uninstall"}, 255},  // -1
  };
  for (const Case& c : cases) {
    const Outcome run = RunToEnd(c.arguments, {{"HOSTRUN_UNIT_DIR", scratch_.file("missing")}});
    EXPECT_EQ(run.code, c.code) << (c.arguments.empty() ? "" : c.arguments[0]);
    EXPECT_EQ(run.err, "OpenSCManager failed with error 2: No such file or directory\n");
  }
  EXPECT_FALSE(kobtest::fileExists(scratch_.file("missing")));
}

// A logging configuration rewritten while the program runs applies at the
// next look of log4cxx's watch (once a minute): here it sends everything to
// a file, which the reconfiguration makes. The file is made while the new
// configuration is read, before it takes the console's place: the case
// waits until a line the program logs afterwards (a client's connection
// closing) has reached the file.
TEST_F(ServiceProgramTest, ALoggingConfigurationRewrittenWhileRunningApplies) {
  auto run = Start({"--console"});
  ASSERT_TRUE(run->waitForLine("INFO KOBService.Service - Initializing KOB service at URL tcp://:" +
                               std::to_string(port_)))
      << run->output() << run->errors();
  const std::string logFile = scratch_.file("reconfigured.log");
  kobtest::writeFile(bin_ + "/KOBServiceLogConfig.cfg.new",
                     "log4j.rootLogger=INFO, file\n"
                     "log4j.appender.file=org.apache.log4j.FileAppender\n"
                     "log4j.appender.file.File=" +
                         logFile +
                         "\n"
                         "log4j.appender.file.layout=org.apache.log4j.PatternLayout\n"
                         "log4j.appender.file.layout.ConversionPattern=%p %c - %m%n\n");
  ASSERT_EQ(rename((bin_ + "/KOBServiceLogConfig.cfg.new").c_str(),
                   (bin_ + "/KOBServiceLogConfig.cfg").c_str()),
            0);
  ASSERT_TRUE(
      kobtest::eventually([&] { return kobtest::fileExists(logFile); }, std::chrono::seconds(90)));
  bool applied = false;
  for (int attempt = 0; attempt < 10 && !applied; ++attempt) {
    ExpectRootServed(port_);
    applied = kobtest::eventually(
        [&] { return kobtest::readFile(logFile).find(" - onClose[") != std::string::npos; },
        std::chrono::seconds(1));
  }
  ASSERT_TRUE(applied) << kobtest::readFile(logFile);
  run->signal(SIGTERM);
  const Outcome end = Finish(*run);
  EXPECT_EQ(end.code, 0);
  EXPECT_EQ(end.out.find("Exiting KOB service"), std::string::npos);
  EXPECT_NE(kobtest::readFile(logFile).find("INFO KOBService.Service - Exiting KOB service\n"),
            std::string::npos);
}

// The program is linked with the crash-reporting library (the call of
// IncludeMiniDump keeps it), loaded ahead of the C++ run time so that its
// handler of pure virtual calls is the one in force.
TEST_F(ServiceProgramTest, CrashReportingIsLoadedAheadOfTheCxxRuntime) {
  const Outcome run = RunToEnd({}, {{"LD_TRACE_LOADED_OBJECTS", "1"}});
  EXPECT_EQ(run.code, 0);
  const auto faultsnap = run.out.find("libfaultsnap.so");
  ASSERT_NE(faultsnap, std::string::npos) << run.out;
  EXPECT_LT(faultsnap, run.out.find("libstdc++.so")) << run.out;
}

}  // namespace
}  // namespace kobprogramtest
