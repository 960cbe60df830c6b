// The service's life: a start that fails, the auto-terminate thread, the
// stop (names and objects gone, new connections refused, calls in flight
// ending cleanly) and the kill-self thread.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <log4cxx/level.h>

#include "kobclient.h"
#include "root/kobimpl.h"
#include "root/servicetimings.h"
#include "testing/logcapture.h"
#include "testing/rawsocket.h"
#include "testservice.h"
#include "zuvi/exception.h"

namespace kobservicetest {
namespace {

TEST(Life, AFailedStartIsLoggedAndLeavesNothingBehind) {
  // Holding this listener open for the whole block makes the service's listen on the same port
  // fail, which is the failed start the block checks.
  kobtest::RawListener taken;  // the port is in use
  {
    // The capture is made before Start so the ERROR line of the failed start is recorded; only the
    // prefix of its first line is checked, not the reason after it.
    kobtest::LogCapture log("KOBService.Service", log4cxx::Level::getError());
    TestService service(Backend::SQLite,
                        "<ListenPort>" + std::to_string(taken.port()) + "</ListenPort>");
    EXPECT_FALSE(service.Start());
    ASSERT_FALSE(log.lines().empty());
    // rfind from position 0 returns 0 only when the message starts with the prefix.
    EXPECT_EQ(log.lines().front().message.rfind("Starting the KOB service failed: ", 0), 0u);
    EXPECT_EQ(service.Service().Root(), nullptr);
  }
  // A second service object in a process that runs one fails its start and
  // leaves the running one alone.
  TestService running(Backend::SQLite);
  ASSERT_TRUE(running.Start());
  TestService second(Backend::SQLite);
  // The root pointer is kept so the check below can show that the failed second start neither
  // replaced nor cleared it.
  KOBImpl* before = running.Service().Root();
  EXPECT_FALSE(second.Start());
  EXPECT_EQ(running.Service().Root(), before);
  EXPECT_EQ(second.Service().Root(), nullptr);
  KobClient client(running.Port());
  EXPECT_TRUE(client.Root());
  // Stopping the running service clears its root, which is what lets the third service below
  // start.
  running.Stop();
  EXPECT_EQ(running.Service().Root(), nullptr);
  // And a start after a failed one works.
  TestService third(Backend::SQLite);
  EXPECT_TRUE(third.Start());
}

TEST(Life, AutoTerminateStopsAfterFourIdleChecks) {
  ShortTimings restore;
  Timings().autoTerminatePeriod = std::chrono::milliseconds(20);
  kobtest::LogCapture log("KOBService.KOB", log4cxx::Level::getInfo());
  TestService service(Backend::SQLite, "<AutoTerminate>1</AutoTerminate>");
  ASSERT_TRUE(service.Start());
  // A database opened in process with no client on it does not count as a connection, so the idle
  // checks still find none.
  service.Database(L"open-but-idle");
  // AwaitStop returns once the auto-terminate thread has stopped the service; the test's own Stop
  // afterwards adds no control stop, as Stops() == 1 shows.
  EXPECT_EQ(service.Control().AwaitStop(), 0);
  service.Stop();
  const auto lines = log.lines();
  EXPECT_EQ(kobtest::count(lines, kobtest::withMessage("Starting auto-terminate thread")), 1);
  // Exactly four idle checks are logged: the thread stops the service at the fourth, no earlier
  // and no later.
  EXPECT_EQ(kobtest::count(lines, kobtest::withMessage("Auto-terminate detected no connections")),
            4);
  EXPECT_EQ(kobtest::count(lines, kobtest::withMessage("Auto-terminating KOB Service")), 1);
  EXPECT_EQ(service.Control().Stops(), 1);
}

TEST(Life, WithoutAutoTerminateNoThreadRuns) {
  ShortTimings restore;
  // Even a 1 ms period, which would give four idle checks almost at once, stops nothing when
  // AutoTerminate is not configured.
  Timings().autoTerminatePeriod = std::chrono::milliseconds(1);
  kobtest::LogCapture log("KOBService.KOB", log4cxx::Level::getInfo());
  TestService service(Backend::SQLite);
  ASSERT_TRUE(service.Start());
  service.Stop();
  EXPECT_EQ(log.count(kobtest::withMessage("Starting auto-terminate thread")), 0);
  // TestService::Stop is not counted by Stops(), so any count here would have come from an
  // auto-terminate.
  EXPECT_EQ(service.Control().Stops(), 0);
}

// After the root object's shut-down, new calls find neither the name nor
// the objects: the core answers -1 "object no longer exists".
TEST(Life, ShutDownRootLeavesNameAndObjectsGone) {
  TestService service(Backend::SQLite);
  ASSERT_TRUE(service.Start());
  KobClient client(service.Port());
  Common::SmartPtr<kob::IKOB> root = client.Root();
  Common::SmartPtr<kob::IApplicationDB> db = client.Open(L"plan");
  // The shut-down is called in process on the root implementation while the client still holds
  // proxies to the root and to a database object.
  service.Service().Root()->Shutdown();
  // A fresh lookup of the root name finds nothing and yields an empty pointer rather than a throw.
  EXPECT_FALSE(client.Root());
  for (const auto& call : std::vector<std::function<void()>>{
           [&] { root->ConnectToApplicationDatabase(L"plan"); }, [&] { db->GetValue(L"k"); }}) {
    try {
      call();
      // Reached only if call() returned; the expected failure jumps to the catch instead.
      ADD_FAILURE() << "the call succeeded";
    } catch (const ZUVI::RemoteNullPointerException& e) {
      EXPECT_STREQ(e.what(), "object no longer exists");
    }
  }
  service.Stop();
}

TEST(Life, StopLogsRefusesNewConnectionsAndEndsCallsInFlight) {
  TestService service(Backend::SQLite);
  ASSERT_TRUE(service.Start());
  const int port = service.Port();
  // Opening the database in process first gives all six clients the same object.
  service.Database(L"busy");
  std::atomic<bool> stopping{false};
  std::atomic<int> ready{0};
  std::atomic<int> succeeded{0};
  std::atomic<int> failed{0};
  std::atomic<int> strange{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 6; ++c) {
    clients.emplace_back([&, c] {
      KobClient client(port, "binary", 1000);  // a call the stop cuts off fails soon
      Common::SmartPtr<kob::IApplicationDB> db = client.Open(L"busy");
      ++ready;
      // Once stopping is set, a client that sees no failure still ends at the next multiple of 50
      // iterations; one that fails after that point returns at once.
      for (int i = 0; !stopping.load() || i % 50 != 0; ++i) {
        try {
          // c % 3 spreads the six clients over three kinds of call: increments (c = 0, 3), writes
          // (1, 4) and reads (2, 5).
          if (c % 3 == 0)
            db->NextUniqueInteger(L"n");
          else if (c % 3 == 1)
            db->SetValue(L"k", std::to_wstring(i).c_str());
          else
            db->GetValue(L"k");
          ++succeeded;
        } catch (const ZUVI::Exception&) {
          ++failed;
          // A failure before stopping is set is counted and the loop goes on.
          if (stopping.load()) return;
        } catch (...) {
          // Any exception other than a ZUVI::Exception ends the thread and makes the check on
          // strange fail.
          ++strange;
          return;
        }
      }
    });
  }
  while (ready.load() < 6 || succeeded.load() < 60) std::this_thread::yield();
  // The capture starts only after the clients are busy, so the one line counted below comes from
  // the stop.
  kobtest::LogCapture log("KOBService.Service", log4cxx::Level::getInfo());
  // stopping is set before Stop so that clients whose calls fail during the stop return instead of
  // looping on.
  stopping = true;
  service.Stop();
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(strange.load(), 0);
  EXPECT_GE(failed.load(), 1) << "calls after the stop fail";
  EXPECT_EQ(log.count(kobtest::withMessage("Exiting KOB service")), 1);
  EXPECT_EQ(service.Service().Root(), nullptr);
  KobClient late(port);
  // Stop closed the listener, so a new connection on the old port throws.
  EXPECT_ANY_THROW(late.Root()) << "no connection is accepted any more";
}

// With killOnExit the process ends with 0 after the (shortened) delay, even
// when nothing else ends it.
TEST(LifeDeathTest, KillSelfEndsTheProcessWithZero) {
  // The threadsafe style re-runs the test binary for the child instead of forking this
  // multi-threaded process as it stands.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // pause() in a loop never returns, so only the kill-self thread, after its 10 ms delay, can end
  // the child with code 0; the empty pattern accepts any stderr.
  EXPECT_EXIT(
      {
        Timings().killDelay = std::chrono::milliseconds(10);
        char pattern[] = "/tmp/kobkill-test.XXXXXX";
        const std::string dir = std::string(mkdtemp(pattern)) + "/";
        const std::wstring wide(dir.begin(), dir.end());
        KOBService service(wide.c_str(), wide.c_str(), true);
        if (service.initInstance(nullptr)) service.exitInstance();
        for (;;) pause();
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kobservicetest
