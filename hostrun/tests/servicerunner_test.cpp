// The service run in-process: the test plays systemd with a notification
// socket of its own and a unit dir of its own, and sends controls the way the
// signal watcher does.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/platformthread.h"
#include "hostrun/serverapp.h"
#include "servicerunner.h"
#include "support/fakeservice.h"
#include "support/unitdirtest.h"
#include "testing/notifysocket.h"
#include "text.h"

namespace hostruntest {

using kobtest::checkPointOf;
using kobtest::NotifySocket;
namespace {

using hostrun::IServiceControl;
using hostrun::ServerApp;
using hostrun::ServiceRunner;
using hostrun::widen;

// The status reports of one run whose start pending carried `checkPoint`.
std::vector<std::string> statusReports(int checkPoint, bool started) {
  // Every run opens with a start-pending status that extends the start timeout by 60 s (60000000
  // µs) and ends with Stopped. A started run adds READY and then a stopping status one step later
  // with a 15 s extension, so checkPoint 3 gives steps 3 and 4.
  std::vector<std::string> reports{"STATUS=Starting (step " + std::to_string(checkPoint) +
                                   ")\nEXTEND_TIMEOUT_USEC=60000000"};
  if (started) {
    reports.push_back("READY=1\nSTATUS=Running");
    reports.push_back("STOPPING=1\nSTATUS=Stopping (step " + std::to_string(checkPoint + 1) +
                      ")\nEXTEND_TIMEOUT_USEC=15000000");
  }
  reports.push_back("STATUS=Stopped");
  return reports;
}

class ServiceRunTest : public UnitDirTest {
 protected:
  // Registers "Svc" and plays systemd.
  void SetUp() override {
    UnitDirTest::SetUp();
    writeFile(unitFile("Svc"), "[Unit]\n");
    // NOTIFY_SOCKET pointing at the test's socket makes the runner take the run as started by
    // systemd; the tests that play a shell unset it.
    setenv("NOTIFY_SOCKET", notify_.path().c_str(), 1);
  }

  // Checks that the reports sent since the last call are those of one run;
  // returns the check point of its start pending.
  int expectReportsOfOneRun(bool started) {
    const std::vector<std::string> sent = notify_.take();
    // With no reports the check point is -1, and the comparison then fails, since statusReports
    // always yields at least one report.
    const int checkPoint = sent.empty() ? -1 : checkPointOf(sent.front());
    EXPECT_EQ(sent, statusReports(checkPoint, started));
    return checkPoint;
  }

  // Members are built after the base class, so scratch_ already exists here; this socket collects
  // the notifications of the runs.
  NotifySocket notify_{scratch_.path()};
};

TEST_F(ServiceRunTest, AStopFromAnotherThreadEndsTheRunWithItsCodeAfterTheStatusReports) {
  FakeService service;
  std::thread stopper;
  service.onInit = [&](IServiceControl* control) {
    // The request comes from a thread other than the run's; in service mode nothing goes to
    // stdout.
    stopper = std::thread([control] { control->stopService(nullptr, 7); });
    return true;
  };
  testing::internal::CaptureStdout();
  EXPECT_EQ(ServerApp::runService(&service, L"Svc", L"Display"), 7);
  stopper.join();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // The first run's start pending carries a check point of at least 1.
  EXPECT_GE(expectReportsOfOneRun(true), 1);
  EXPECT_EQ(service.calls(), (std::vector<std::string>{"init", "exit"}));
  EXPECT_TRUE(service.errors().empty());
}

TEST_F(ServiceRunTest, TheLastStopCodeBeforeTheRunReadsItWins) {
  FakeService service;
  service.onInit = [](IServiceControl* control) {
    control->stopService(nullptr, 3);
    // Both requests arrive before the run waits, and the later code, 9, is the one returned.
    control->stopService(nullptr, 9);
    return true;
  };
  EXPECT_EQ(ServerApp::runService(&service, L"Svc", nullptr), 9);
  EXPECT_EQ(service.calls(), (std::vector<std::string>{"init", "exit"}));
}

// Set on a thread by the thread start hook of the test below.
thread_local bool equipped = false;
// Marks whichever thread the start hook runs on; the flag is thread_local, so each thread has its
// own.
void Equip() { equipped = true; }

// What equips every thread of the process as it starts (crash reporting sets
// the start hook) equips the thread that starts and stops the service.
TEST_F(ServiceRunTest, TheServiceStartsAndStopsOnAThreadTheThreadStartHookRan) {
  struct Hook {
    // The hook is set for this test only and is cleared when hook goes out of scope.
    Hook() { Common::PlatformThread::SetStartHook(&Equip); }
    ~Hook() { Common::PlatformThread::SetStartHook(nullptr); }
  } hook;
  FakeService service;
  bool startEquipped = false;
  bool stopEquipped = false;
  service.onInit = [&](IServiceControl* control) {
    startEquipped = equipped;
    control->stopService(nullptr, 0);
    return true;
  };
  service.onExit = [&] { stopEquipped = equipped; };
  EXPECT_EQ(ServerApp::runService(&service, L"Svc", nullptr), 0);
  EXPECT_TRUE(startEquipped);
  EXPECT_TRUE(stopEquipped);
  // The test's thread never ran the hook, yet init and exit saw the flag, so they ran on a thread
  // the start hook had run on.
  EXPECT_FALSE(equipped) << "the dispatcher's thread is the caller's";
}

TEST_F(ServiceRunTest, AServiceThatDoesNotStartIsReportedStoppedAndTheRunFails) {
  for (const FailedStart& c : failedStarts()) {
    SCOPED_TRACE(c.what);
    FakeService service;
    service.onInit = c.init;
    EXPECT_EQ(ServerApp::runService(&service, L"Svc", nullptr), 1);
    // A failed start sends only the starting status and the stopped status.
    const int checkPoint = expectReportsOfOneRun(false);
    EXPECT_EQ(service.calls(), std::vector<std::string>{"init"});
    EXPECT_EQ(service.errors(), c.errors);

    // A request through the old control object is dropped; a later run works.
    service.control()->stopService(nullptr, 5);
    FakeService later;
    later.stopAtStart(2);
    EXPECT_EQ(ServerApp::runService(&later, L"Svc", nullptr), 2);
    // Check points keep counting across runs: a failed run whose start carried c is followed by a
    // start with c + 1.
    EXPECT_EQ(expectReportsOfOneRun(true), checkPoint + 1) << "the check points go on across runs";
  }
}

TEST_F(ServiceRunTest, AnExceptionFromExitInstanceStillEndsTheRunWithItsCode) {
  FakeService service;
  service.stopAtStart(6);
  service.onExit = [] { throw std::runtime_error("listener would not stop"); };
  // Even with exitInstance throwing, all four reports of a started run go out.
  EXPECT_EQ(ServerApp::runService(&service, L"Svc", nullptr), 6);
  expectReportsOfOneRun(true);
  EXPECT_EQ(service.errors(), std::vector<std::wstring>{L"listener would not stop"});
}

TEST_F(ServiceRunTest, ARunWithinARunIsRefusedBeforeTheRegistrationIsLookedAt) {
  FakeService service;
  FakeService inner;
  int nested = 0;
  service.onInit = [&](IServiceControl* control) {
    // A run inside a run returns -1 before looking for "Other", which has no unit. The inner
    // service therefore gets no call and no error, and no unit is written.
    nested = ServerApp::runService(&inner, L"Other", nullptr);
    control->stopService(nullptr, 0);
    return true;
  };
  testing::internal::CaptureStdout();
  EXPECT_EQ(ServerApp::runService(&service, L"Svc", nullptr), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(nested, -1);
  EXPECT_TRUE(inner.calls().empty());
  EXPECT_TRUE(inner.errors().empty());
  EXPECT_EQ(listDirectory(units_), "Svc.service");
}

// Started by systemd, the run never looks at the unit dir: a unit elsewhere,
// of another name, or a transient one (systemd-run) starts it the same way.
TEST_F(ServiceRunTest, StartedBySystemdTheServiceRunsWhereverItsUnitLies) {
  // The unit is removed, so only the notification socket tells the run that it was started by
  // systemd.
  ASSERT_EQ(unlink(unitFile("Svc").c_str()), 0);
  const std::string notADirectory = scratch_.file("file");
  writeFile(notADirectory, "");
  struct Case {
    const char* what;
    std::string unitDir;
  };
  const Case cases[] = {
      {"no unit in the unit dir", units_},
      {"no unit dir", scratch_.file("missing")},
      {"the unit dir is a file", notADirectory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each of these unit dirs would make a registration fail, yet the run under systemd prints
    // nothing and runs as usual.
    setenv("HOSTRUN_UNIT_DIR", c.unitDir.c_str(), 1);
    FakeService service;
    service.stopAtStart(0);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(ServerApp::runService(&service, L"Svc", nullptr), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    expectReportsOfOneRun(true);
    EXPECT_EQ(service.calls(), (std::vector<std::string>{"init", "exit"}));
    EXPECT_TRUE(service.errors().empty());
  }
  EXPECT_EQ(listDirectory(units_), "") << "nothing registered";
  // The run does not create the missing dir.
  EXPECT_FALSE(fileExists(scratch_.file("missing")));
}

TEST_F(ServiceRunTest, AFirstRunOutsideSystemdRegistersTheServiceForManualStartAndFails) {
  ASSERT_EQ(unlink(unitFile("Svc").c_str()), 0);
  // Without NOTIFY_SOCKET and without a unit, the run registers Svc for manual start (no [Install]
  // section). It then reports both texts and returns 1 without calling init.
  unsetenv("NOTIFY_SOCKET");
  const std::string notRegistered =
      "Finding the unit " + unitFile("Svc") + " failed with error 2: No such file or directory";
  const std::string notStarted =
      "Svc was not started by systemd (NOTIFY_SOCKET is not set): run `systemctl start Svc` or "
      "use --console";
  FakeService service;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(ServerApp::runService(&service, L"Svc", L"Display"), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Service installed successfully\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), notRegistered + "\n" + notStarted + "\n");
  EXPECT_EQ(service.errors(), (std::vector<std::wstring>{widen(notRegistered), widen(notStarted)}));
  EXPECT_TRUE(service.calls().empty());
  EXPECT_EQ(readFile(unitFile("Svc")),
            "[Unit]\n"
            "Description=Display\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "ExecStart=" +
                quotedProgramPath() +
                "\n"
                "DynamicUser=yes\n"
                "User=svc\n"
                "StateDirectory=Svc\n"
                "LogsDirectory=Svc\n"
                "WorkingDirectory=%S/Svc\n"
                "LimitNOFILE=65536\n" +
                kHardening);

  testing::internal::CaptureStdout();
  // The second run finds the unit written above, says so on stdout, and fails the same way.
  EXPECT_EQ(ServerApp::runService(&service, L"Svc", L"Display"), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Service was successfully opened\n");
  EXPECT_EQ(service.errors().back(), widen(notStarted));
  EXPECT_TRUE(service.calls().empty());
}

TEST_F(ServiceRunTest, AServiceThatCannotBeRegisteredFromAShellDoesNotRun) {
  unsetenv("NOTIFY_SOCKET");
  setenv("HOSTRUN_UNIT_DIR", scratch_.file("missing").c_str(), 1);
  FakeService service;
  // Without NOTIFY_SOCKET, a unit dir that cannot be opened stops the run with -2 before any call
  // to the service.
  EXPECT_EQ(ServerApp::runService(&service, L"Svc", nullptr), -2);
  EXPECT_EQ(service.errors(), std::vector<std::wstring>{
                                  L"Opening the unit directory " + widen(scratch_.file("missing")) +
                                  L" failed with error 2: No such file or directory"});

  setenv("HOSTRUN_UNIT_DIR", units_.c_str(), 1);
  // A name with '/' fails with EINVAL when the unit is written, again returning -2; no run began,
  // so no notification was sent.
  EXPECT_EQ(ServerApp::runService(&service, L"no/unit", nullptr), -2);
  EXPECT_EQ(service.errors().back(),
            L"Writing the unit " + widen(units_) +
                L"/no/unit.service failed with error 22: Invalid argument");
  EXPECT_TRUE(service.calls().empty());
  EXPECT_TRUE(notify_.take().empty());
}

TEST_F(ServiceRunTest, TheControlHandlerStopsOnStopAndImplementsNothingElse) {
  unsigned long result = 0;
  // sendControl returns false when no service run is under way.
  EXPECT_FALSE(ServiceRunner::sendControl(hostrun::kServiceControlStop, &result))
      << "no run under way";

  FakeService service;
  int exitCode = -100;
  std::thread run([&] { exitCode = ServerApp::runService(&service, L"Svc", nullptr); });
  service.waitForInit();
  struct Case {
    unsigned long control;
    unsigned long result;
  };
  // Control 4 is answered 0 and every other listed value 120, ULONG_MAX included; none of them
  // ends the run.
  static const Case kCases[] = {{4, 0}, {2, 120}, {0, 120}, {3, 120}, {5, 120}, {ULONG_MAX, 120}};
  for (const Case& c : kCases) {
    ASSERT_TRUE(ServiceRunner::sendControl(c.control, &result)) << c.control;
    EXPECT_EQ(result, c.result) << c.control;
  }
  EXPECT_EQ(service.calls(), std::vector<std::string>{"init"}) << "only the stop control stops";
  // The stop control answers 0 and ends the run with code 0.
  ASSERT_TRUE(ServiceRunner::sendControl(hostrun::kServiceControlStop, &result));
  EXPECT_EQ(result, 0u);
  run.join();
  EXPECT_EQ(exitCode, 0);
  EXPECT_EQ(service.calls(), (std::vector<std::string>{"init", "exit"}));
  EXPECT_FALSE(ServiceRunner::sendControl(hostrun::kServiceControlStop, &result))
      << "the run is over";
}

TEST_F(ServiceRunTest, StopRequestsRacingTheRunsEndAreDroppedOrTaken) {
  FakeService service;
  service.stopAtStart(0);
  ASSERT_EQ(ServerApp::runService(&service, L"Svc", nullptr), 0);
  // The control object outlives every run: requests hammer it while runs
  // come and go.
  IServiceControl* const control = service.control();
  std::atomic<bool> done{false};
  // The hammer asks for 4 without pause while runs start and end. Each of the 20 runs must return
  // 4, and each run's reports are drained in between.
  std::thread hammer([control, &done] {
    while (!done.load()) control->stopService(nullptr, 4);
  });
  service.onInit = [](IServiceControl*) { return true; };
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(ServerApp::runService(&service, L"Svc", nullptr), 4);
    notify_.take();
  }
  done.store(true);
  hammer.join();
}

}  // namespace
}  // namespace hostruntest
