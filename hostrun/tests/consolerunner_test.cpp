// The console run in-process: stop requests from the service and from other
// threads, failed starts, and the console control handler's table with its
// beeps. Real signals are sent to a helper process only (signal_test.cpp).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "consolerunner.h"
#include "hostrun/beephook.h"
#include "hostrun/serverapp.h"
#include "support/fakeservice.h"

namespace hostruntest {
namespace {

using hostrun::ConsoleRunner;
using hostrun::IServiceControl;
using hostrun::ServerApp;

TEST(ConsoleRunTest, TheServicesStopCodeEndsTheRunAfterOneExitInstance) {
  FakeService service;
  int exitCode = -100;
  // The run blocks until it is stopped, so it runs on its own thread; -100 is a value that no
  // expected exit code takes.
  std::thread run([&] { exitCode = ServerApp::runConsole(&service); });
  // Waiting for init makes the stop reach a started run; a request made while no run exists is
  // dropped, as the test on requests after the run shows.
  service.waitForInit();
  service.control()->stopService(nullptr, 5);
  run.join();
  EXPECT_EQ(exitCode, 5);
  EXPECT_EQ(service.calls(), (std::vector<std::string>{"init", "exit"}));
  EXPECT_TRUE(service.errors().empty());
}

TEST(ConsoleRunTest, AStopAskedDuringExitInstanceReturnsAtOnceAndChangesNothing) {
  FakeService service;
  // Init asks for 5 from a detached thread, then exitInstance asks for 9 from a joined thread and
  // 8 directly. The run still ends with 5, so requests during exitInstance neither block nor
  // replace the code.
  service.onInit = [](IServiceControl* control) {
    std::thread([control] { control->stopService(nullptr, 5); }).detach();
    return true;
  };
  service.onExit = [&] {
    IServiceControl* control = service.control();
    std::thread([control] {
      control->stopService(nullptr, 9);
    }).join();  // would hang if it blocked
    control->stopService(nullptr, 8);
  };
  EXPECT_EQ(ServerApp::runConsole(&service), 5);
  EXPECT_EQ(service.calls(), (std::vector<std::string>{"init", "exit"}));
}

TEST(ConsoleRunTest, AStopAskedDuringTheStartWaitsUntilTheRunWaitsThenEndsIt) {
  FakeService service;
  std::atomic<bool> stopReturned{false};
  std::atomic<bool> returnedDuringStart{false};
  std::thread stopper;
  service.onInit = [&](IServiceControl* control) {
    // The stopper asks for 3 while init is still running. After 50 ms init records whether that
    // call has already returned, which it must not, since the request waits until the run waits.
    stopper = std::thread([&, control] {
      control->stopService(nullptr, 3);
      stopReturned.store(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    returnedDuringStart.store(stopReturned.load());
    return true;
  };
  EXPECT_EQ(ServerApp::runConsole(&service), 3);
  // Joined only after the run, because the stopper returns once the run has taken its request.
  stopper.join();
  EXPECT_FALSE(returnedDuringStart.load()) << "the request waited for the run to wait";
  EXPECT_EQ(service.calls(), (std::vector<std::string>{"init", "exit"}));
}

TEST(ConsoleRunTest, AStopAskedByInitInstanceItselfEndsTheRunOnceStarted) {
  FakeService service;
  service.stopAtStart(4);
  EXPECT_EQ(ServerApp::runConsole(&service), 4);
  EXPECT_EQ(service.calls(), (std::vector<std::string>{"init", "exit"}));
}

TEST(ConsoleRunTest, AServiceThatDoesNotStartEndsTheRunWithOne) {
  for (const FailedStart& c : failedStarts()) {
    SCOPED_TRACE(c.what);
    FakeService service;
    service.onInit = c.init;
    testing::internal::CaptureStderr();
    EXPECT_EQ(ServerApp::runConsole(&service), 1);
    std::string expectedStderr;
    // Each expected error is one stderr line; the wide text is narrowed character by character,
    // which matches only for ASCII texts.
    for (const auto& text : c.errors)
      expectedStderr += std::string(text.begin(), text.end()) + "\n";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), expectedStderr);
    EXPECT_EQ(service.calls(), std::vector<std::string>{"init"});
    EXPECT_EQ(service.errors(), c.errors);

    FakeService later;  // the lock was let go and the run cleared
    later.stopAtStart(2);
    EXPECT_EQ(ServerApp::runConsole(&later), 2);
  }
}

TEST(ConsoleRunTest, AnExceptionFromExitInstanceStillEndsTheRunWithItsCode) {
  FakeService service;
  service.stopAtStart(6);
  // exitInstance throws, yet the run returns the stop code 6 and the exception's message lands in
  // the service's errors.
  service.onExit = [] { throw std::runtime_error("listener would not stop"); };
  EXPECT_EQ(ServerApp::runConsole(&service), 6);
  EXPECT_EQ(service.errors(), std::vector<std::wstring>{L"listener would not stop"});
}

TEST(ConsoleRunTest, ARunWithinARunIsRefused) {
  FakeService service;
  FakeService inner;
  int nested = 0;
  service.onInit = [&](IServiceControl* control) {
    // A console run started from inside init returns -1 without calling the inner service; the
    // outer run then ends normally with 0.
    nested = ServerApp::runConsole(&inner);
    control->stopService(nullptr, 0);
    return true;
  };
  EXPECT_EQ(ServerApp::runConsole(&service), 0);
  EXPECT_EQ(nested, -1);
  EXPECT_TRUE(inner.calls().empty());
}

TEST(ConsoleRunTest, StopRequestsAfterTheRunAreDroppedWhileNewRunsComeAndGo) {
  FakeService service;
  service.stopAtStart(0);
  ASSERT_EQ(ServerApp::runConsole(&service), 0);
  IServiceControl* const control = service.control();
  control->stopService(nullptr, 1);  // no run: dropped

  std::atomic<bool> done{false};
  // While no run exists every request is dropped; while runs are started, the hammer's 7 must end
  // each of the 20 runs.
  std::thread hammer([control, &done] {
    while (!done.load()) control->stopService(nullptr, 7);
  });
  // Init no longer stops by itself, so only the hammer's requests end the runs.
  service.onInit = [](IServiceControl*) { return true; };
  for (int i = 0; i < 20; ++i) EXPECT_EQ(ServerApp::runConsole(&service), 7);
  done.store(true);
  hammer.join();
}

// The beeps of the handler, recorded by the hook.
struct Beep {
  unsigned frequencyHz;
  unsigned durationMs;
  // The defaulted comparison lets EXPECT_EQ compare whole vectors of beeps.
  bool operator==(const Beep&) const = default;
};
std::mutex beepMutex;
std::vector<Beep> beeps;

void recordBeep(unsigned frequencyHz, unsigned durationMs) {
  std::lock_guard<std::mutex> guard(beepMutex);
  beeps.push_back({frequencyHz, durationMs});
}

std::vector<Beep> takeBeeps() {
  std::lock_guard<std::mutex> guard(beepMutex);
  // Returns the beeps recorded so far and leaves the list empty, so each check sees only the beeps
  // since the last take.
  return std::exchange(beeps, {});
}

class ConsoleHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Beeps left by earlier tests are dropped before the hook goes in; TearDown takes the hook out
    // again.
    takeBeeps();
    hostrun::setBeepHook(recordBeep);
  }
  void TearDown() override { hostrun::setBeepHook(nullptr); }
};

TEST_F(ConsoleHandlerTest, EachEventBeepsAndOnlyControlCAndCloseAreHandled) {
  struct Case {
    int event;
    std::vector<Beep> beeps;
    bool handled;
  };
  // Each of the five named events gives exactly one beep, and only Control-C and Close are
  // handled. Unlisted values, negative and large ones included, neither beep nor are handled.
  const Case kCases[] = {
      {hostrun::kCtrlCEvent, {{750, 300}}, true},
      {hostrun::kCtrlBreakEvent, {{900, 200}}, false},
      {hostrun::kCtrlCloseEvent, {{600, 200}}, true},
      {hostrun::kCtrlLogoffEvent, {{1000, 200}}, false},
      {hostrun::kCtrlShutdownEvent, {{750, 500}}, false},
      {3, {}, false},
      {4, {}, false},
      {-1, {}, false},
      {1000, {}, false},
  };
  // Without a run the answers and beeps are the same; nothing is stopped.
  for (const Case& c : kCases) {
    EXPECT_EQ(ConsoleRunner::controlHandler(c.event), c.handled) << c.event;
    EXPECT_EQ(takeBeeps(), c.beeps) << c.event;
  }

  hostrun::setBeepHook(nullptr);
  // With no hook the handler still takes Control-C but records no beep.
  EXPECT_TRUE(ConsoleRunner::controlHandler(hostrun::kCtrlCEvent));
  EXPECT_TRUE(takeBeeps().empty()) << "no hook, no beep";
}

TEST_F(ConsoleHandlerTest, ControlCAndCloseStopARunningConsoleRunWithZero) {
  // Control-C and Close, each sent through the handler, stop a fresh console run with 0 after one
  // exitInstance.
  for (const int event : {hostrun::kCtrlCEvent, hostrun::kCtrlCloseEvent}) {
    FakeService service;
    int exitCode = -100;
    std::thread run([&] { exitCode = ServerApp::runConsole(&service); });
    service.waitForInit();
    EXPECT_TRUE(ConsoleRunner::controlHandler(event));
    run.join();
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(service.calls(), (std::vector<std::string>{"init", "exit"}));
  }
}

TEST_F(ConsoleHandlerTest, AnEventNobodyHandlesGoesThroughEveryRegistration) {
  FakeService service;
  service.stopAtStart(0);
  // A successful run adds two registrations that are still counted after the run returns, so the
  // count grows from run to run.
  const int before = ConsoleRunner::registrations();
  ASSERT_EQ(ServerApp::runConsole(&service), 0);
  const int registered = ConsoleRunner::registrations();
  EXPECT_EQ(registered, before + 2) << "registered before the start and once more when running";

  // raiseEvent offers the event to each registration in turn. No registration handles Break, so
  // every one of them beeps once and false comes back. Control-C is taken by the first one asked,
  // so there is just one beep.
  EXPECT_FALSE(ConsoleRunner::raiseEvent(hostrun::kCtrlBreakEvent));
  EXPECT_EQ(takeBeeps(), std::vector<Beep>(registered, Beep{900, 200}));
  EXPECT_TRUE(ConsoleRunner::raiseEvent(hostrun::kCtrlCEvent));
  EXPECT_EQ(takeBeeps(), std::vector<Beep>(1, Beep{750, 300}));

  service.onInit = [](IServiceControl*) { return false; };
  ASSERT_EQ(ServerApp::runConsole(&service), 1);
  EXPECT_EQ(ConsoleRunner::registrations(), registered + 1) << "a failed start registers once";
}

}  // namespace
}  // namespace hostruntest
