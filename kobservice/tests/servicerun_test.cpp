// The KOBService program as a systemd service: installed, run by a stand-in
// for systemd (a notification socket in NOTIFY_SOCKET) and stopped with
// SIGTERM, started as systemd starts it by an unprivileged user without a
// unit, run from a shell, removed; its logging configuration changed
// while it runs; and the crash-reporting library it is linked with.
#include <signal.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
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

const char kStartPending[] = "STATUS=Starting (step 1)\nEXTEND_TIMEOUT_USEC=60000000";
const char kRunning[] = "READY=1\nSTATUS=Running";
const char kStopPending[] = "STOPPING=1\nSTATUS=Stopping (step 2)\nEXTEND_TIMEOUT_USEC=15000000";
const char kStopped[] = "STATUS=Stopped";

// What systemd-analyze says of a unit file ("" when it has nothing to say),
// or nullopt when the tool is missing.
std::optional<std::string> Analyze(const std::string& arguments) {
  if (access("/usr/bin/systemd-analyze", X_OK) != 0) return std::nullopt;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(
      popen(("/usr/bin/systemd-analyze " + arguments + " 2>&1").c_str(), "r"), &pclose);
  if (!pipe) return std::nullopt;
  std::string output;
  char buffer[4096];
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe.get())) > 0;)
    output.append(buffer, n);
  return output;
}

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
  EXPECT_NE(unit.find("\nRestart=on-failure\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nSystemCallFilter=@system-service\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\n[Install]\nWantedBy=multi-user.target\n"), std::string::npos) << unit;
  // systemd reads it without a word (an unknown or bad setting, a program
  // it cannot run, would be said).
  if (const auto verified = Analyze("verify --man=no " + UnitFile())) {
    EXPECT_EQ(*verified, "");
  }

  run = RunToEnd({"--install"});
  EXPECT_EQ(run.code, 253);  // -3
  EXPECT_EQ(run.err, "Writing the unit " + UnitFile() + " failed with error 17: File exists\n");

  kobtest::NotifySocket notify(scratch_.path());
  auto service = Start({}, {{"NOTIFY_SOCKET", notify.path()}});
  EXPECT_EQ(TakeUntil(notify, kRunning), (std::vector<std::string>{kStartPending, kRunning}));
  ASSERT_TRUE(kobtest::acceptsConnections(port_));
  ExpectRootServed(port_);
  service->signal(SIGTERM);
  run = Finish(*service);
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(TakeUntil(notify, kStopped), (std::vector<std::string>{kStopPending, kStopped}));
  EXPECT_NE(run.out.find("INFO KOBService.Main - Starting KOB service version 1.12.0.7\n"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find("Service was successfully opened"), std::string::npos)
      << "started by systemd, the unit is not looked for";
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
  EXPECT_EQ(run.err,
            "Finding the unit " + UnitFile() + " failed with error 2: No such file or directory\n");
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
  const std::string notStarted =
      "KOBService was not started by systemd (NOTIFY_SOCKET is not set): run `systemctl start "
      "KOBService` or use --console\n";
  EXPECT_EQ(run.err, "Finding the unit " + UnitFile() +
                         " failed with error 2: No such file or directory\n" + notStarted);
  const std::string unit = kobtest::readFile(UnitFile());
  EXPECT_NE(unit.find("ExecStart=\"" + ProgramFile() + "\"\n"), std::string::npos) << unit;
  EXPECT_EQ(unit.find("[Install]"), std::string::npos) << unit;

  run = RunToEnd({});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.out,
            "INFO KOBService.Main - Starting KOB service version 1.12.0.7\nService was "
            "successfully opened\n");
  EXPECT_EQ(run.err, notStarted);
  EXPECT_FALSE(kobtest::acceptsConnections(port_));
}

// A unit dir that does not exist: each switch ends with its runner's code
// for a service manager it cannot open.
TEST_F(ServiceProgramTest, AMissingUnitDirFailsEachSwitchWithItsCode) {
  struct Case {
    std::vector<std::string> arguments;
    int code;
    const char* step;
  };
  const Case cases[] = {
      {{}, 254, "Opening the unit directory "},                  // -2
      {{"--install"}, 254, "Writing to the unit directory "},    // -2
      {{"--uninstall"}, 255, "Writing to the unit directory "},  // -1
  };
  for (const Case& c : cases) {
    const Outcome run = RunToEnd(c.arguments, {{"HOSTRUN_UNIT_DIR", scratch_.file("missing")}});
    EXPECT_EQ(run.code, c.code) << (c.arguments.empty() ? "" : c.arguments[0]);
    EXPECT_EQ(run.err, c.step + scratch_.file("missing") +
                           " failed with error 2: No such file or directory\n");
  }
  EXPECT_FALSE(kobtest::fileExists(scratch_.file("missing")));
}

// Started as systemd starts a unit (a notify socket, no unit in the unit
// dir, an unprivileged user), the service reports READY, serves and stops on
// SIGTERM. A SQLite directory it cannot write refuses the start with the
// reason (as root every directory could be written).
TEST_F(ServiceProgramTest, StartedBySystemdAsAnUnprivilegedUserItServesWithoutAUnit) {
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is missing";
  // The user reaches the program's files, the notify socket and its data.
  ASSERT_EQ(chmod(scratch_.path().c_str(), 0755), 0);
  const std::string data = scratch_.file("data");
  const std::string readOnly = scratch_.file("readonly");
  ASSERT_EQ(mkdir(data.c_str(), 0755), 0);
  ASSERT_EQ(chmod(data.c_str(), 0777), 0);
  ASSERT_EQ(mkdir(readOnly.c_str(), 0555), 0);
  kobtest::NotifySocket notify(scratch_.path());
  ASSERT_EQ(chmod(notify.path().c_str(), 0777), 0);
  const auto startAsNobody = [&] {
    return std::make_unique<kobtest::ChildProcess>(
        "/usr/bin/setpriv",
        std::vector<std::string>{"--reuid=nobody", "--regid=nogroup", "--clear-groups", Program()},
        std::map<std::string, std::string>{{"HOSTRUN_UNIT_DIR", units_},
                                           {"NOTIFY_SOCKET", notify.path()}},
        "", bin_);
  };
  const std::string port = "<ListenPort>" + std::to_string(port_) + "</ListenPort>";

  WriteConfig(bin_, port + "<DBConnectString>" + readOnly + "</DBConnectString>");
  Outcome run = Finish(*startAsNobody());
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.err.find("Starting the KOB service failed: The SQLite directory " + readOnly +
                         " (DBConnectString) cannot be written: Permission denied\n"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(TakeUntil(notify, kStopped), (std::vector<std::string>{kStartPending, kStopped}));

  WriteConfig(bin_, port + "<DBConnectString>" + data + "</DBConnectString>");
  auto service = startAsNobody();
  EXPECT_EQ(TakeUntil(notify, kRunning), (std::vector<std::string>{kStartPending, kRunning}))
      << service->output();
  ASSERT_TRUE(kobtest::acceptsConnections(port_));
  ExpectRootServed(port_);
  service->signal(SIGTERM);
  run = Finish(*service);
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(TakeUntil(notify, kStopped), (std::vector<std::string>{kStopPending, kStopped}));
  EXPECT_EQ(kobtest::listDirectory(units_), "");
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
