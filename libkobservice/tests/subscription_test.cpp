// Subscriptions, notifications and the heartbeats of subscribed clients, end
// to end over loopback TCP with short timings: notifications (sent in
// process, as a commit sends them) reach every subscriber, a closed one
// costs a warning; a client whose callback fails four heartbeats in a row,
// or whose process is killed, is let go; three failures and a success keep
// it; one that never answers delays nobody else's heartbeats; a subscriber
// keeps the service from terminating itself; Close ends every subscription,
// and a category connection opened as its database object is let go
// subscribes to nothing.

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <log4cxx/level.h>

#include "appdb/applicationdbimpl.h"
#include "categoryclient.h"
#include "childprogram.h"
#include "kobclient.h"
#include "root/kobimpl.h"
#include "testing/eventually.h"
#include "testing/logcapture.h"
#include "testservice.h"
#include "zuvi/exception.h"

namespace kobservicetest {
namespace {

using Subscriptions = ServiceTest;
using Heartbeats = ServiceTest;

kob::Revision Revision(int branch, int rev) {
  kob::Revision revision;
  revision.branchRev.branch = branch;
  revision.branchRev.rev = rev;
  return revision;
}

std::vector<kob::Identifier> Regions() { return {Set(L"Regions")}; }

// Heartbeats every 20 ms, each waiting at most two seconds.
void ShortenHeartbeats() {
  Timings().heartbeatPollDelay = 20;
  Timings().heartbeatInvokeTimeout = 2000;
}

bool Refused(kob::ICategoryVC& category) {
  try {
    category.GetCategoryInfo();
  } catch (const ZUVI::RemoteNullPointerException& e) {
    return std::string(e.what()) == "object no longer exists";
  }
  return false;
}

TEST_P(Subscriptions, NotificationsReachEverySubscriberAndAClosedOneCostsAWarning) {
  // The closed subscriber stays listed (no sweep ends it) while the test
  // notifies it.
  ShortTimings restore;
  Timings().sweepPeriod = std::chrono::hours(1);
  kobtest::LogCapture log("KOBService.ApplicationDB", log4cxx::Level::getInfo());
  TestService service(GetParam());
  ASSERT_TRUE(service.Start());
  const std::wstring name = service.Name(L"notified");
  Common::SmartPtr<ApplicationDBImpl> object = service.Database(name);
  auto closing = std::make_unique<CategoryClient>(service.Port());
  CategoryClient ann(service.Port()), bob(service.Port());
  Common::SmartPtr<kob::IApplicationDB> anns = ann.Open(name), bobs = bob.Open(name);
  Common::SmartPtr<kob::ICategoryVC> gone(
      closing->Open(name)->CreateCategory(L"plan", Regions(), closing->Callback()));
  // Two category connections of one client, and one of another client; and
  // one without a callback: subscribed, never notified.
  Common::SmartPtr<kob::ICategoryVC> first(
      anns->ConnectToCategory(L"plan", Regions(), ann.Callback()));
  Common::SmartPtr<kob::ICategoryVC> second(
      anns->ConnectToCategory(L"plan", Regions(), ann.Callback()));
  Common::SmartPtr<kob::ICategoryVC> bobsPlan(
      bobs->ConnectToCategory(L"plan", Regions(), bob.Callback()));
  Common::SmartPtr<kob::ICategoryVC> silent(bobs->ConnectToCategory(L"plan", Regions(), nullptr));
  EXPECT_EQ(object->GetSubscriberCount(), 5);

  kob::Revision revision = Revision(2, 42);
  object->NotifySubscribers(L"plan", L"master", revision);
  const std::vector<Notification> received = ann.Recorder().AwaitNotifications(2);
  ASSERT_EQ(received.size(), 2u);
  for (const Notification& n : received) {
    EXPECT_EQ(n.category, L"plan");
    EXPECT_EQ(n.branch, L"master");
    EXPECT_EQ(n.branchId, 2);
    EXPECT_EQ(n.revision, 42);
  }
  EXPECT_EQ(bob.Recorder().AwaitNotifications(1).size(), 1u);
  EXPECT_EQ(closing->Recorder().AwaitNotifications(1).size(), 1u);

  // Nobody follows it: the INFO line alone.
  object->NotifySubscribers(L"nobody", L"master", revision);
  const std::string notifying = "Notifying subscribers for revision=(2,42), category=nobody";
  EXPECT_EQ(log.count(kobtest::withMessage(notifying)), 1);

  // The first subscriber's client goes away: each notification costs one
  // warning for it, and the others are still notified.
  closing.reset();
  int rounds = 0;
  ASSERT_TRUE(kobtest::eventually([&] {
    ++rounds;
    object->NotifySubscribers(L"plan", L"master", revision);
    return log.count(kobtest::atLevel("WARN").startingWith("Sending notification to subscriber ")) >
           0;
  }));
  EXPECT_EQ(log.count(kobtest::atLevel("WARN").startingWith("Sending notification to subscriber ")),
            1);
  EXPECT_EQ(bob.Recorder().AwaitNotifications(1 + rounds).size(),
            static_cast<std::size_t>(1 + rounds));
  EXPECT_EQ(ann.Recorder().AwaitNotifications(2 + 2 * rounds).size(),
            static_cast<std::size_t>(2 + 2 * rounds));
}

TEST_P(Heartbeats, FourFailuresInARowLetTheClientGoThreeAndASuccessKeepIt) {
  ShortTimings restore;
  ShortenHeartbeats();
  kobtest::LogCapture log("KOBService.ApplicationDB", log4cxx::Level::getInfo());
  TestService service(GetParam());
  ASSERT_TRUE(service.Start());
  const std::wstring name = service.Name(L"heartbeats");
  Common::SmartPtr<ApplicationDBImpl> object = service.Database(name);
  CategoryClient kept(service.Port()), dropped(service.Port());
  kept.Recorder().failHeartbeats = 3;
  dropped.Recorder().failHeartbeats = 4;
  Common::SmartPtr<kob::ICategoryVC> keptPlan(
      kept.Open(name)->CreateCategory(L"plan", Regions(), kept.Callback()));
  Common::SmartPtr<kob::ICategoryVC> droppedPlan(
      dropped.Open(name)->ConnectToCategory(L"plan", Regions(), dropped.Callback()));
  ASSERT_EQ(object->GetSubscriberCount(), 2);

  ASSERT_TRUE(kobtest::eventually([&] { return object->GetSubscriberCount() == 1; }));
  EXPECT_TRUE(dropped.Recorder().AwaitHeartbeats(4));
  EXPECT_TRUE(Refused(*droppedPlan)) << "its category connection is gone";
  EXPECT_TRUE(kept.Recorder().AwaitHeartbeats(6));
  EXPECT_EQ(object->GetSubscriberCount(), 1);
  EXPECT_FALSE(Refused(*keptPlan));
  const auto lines = log.lines();
  EXPECT_EQ(kobtest::count(lines, kobtest::withMessage("Resetting heartbeat fail count to 0")), 1);
  EXPECT_EQ(kobtest::count(lines, kobtest::atLevel("INFO").startingWith("Removing subscriber ")),
            1);
}

// A client whose callback leaves every heartbeat unanswered (eight category
// connections, each heartbeat waiting a minute for its reply) delays no other
// client's heartbeats. (Heartbeats do not depend on the database.)
TEST(HeartbeatsOfOthers, AClientThatNeverAnswersDelaysNoOtherClient) {
  ShortTimings restore;
  ShortenHeartbeats();
  Timings().heartbeatInvokeTimeout = 60000;
  TestService service(Backend::SQLite);
  ASSERT_TRUE(service.Start());
  CategoryClient silent(service.Port()), live(service.Port());
  silent.Recorder().HoldHeartbeats(true);
  Common::SmartPtr<kob::IApplicationDB> db = silent.Open(L"unanswered");
  std::vector<Common::SmartPtr<kob::ICategoryVC>> held;
  held.emplace_back(db->CreateCategory(L"plan", Regions(), silent.Callback()));
  for (int i = 1; i < 8; ++i)
    held.emplace_back(db->ConnectToCategory(L"plan", Regions(), silent.Callback()));
  ASSERT_TRUE(silent.Recorder().AwaitHeartbeats(1));

  Common::SmartPtr<kob::ICategoryVC> plan(
      live.Open(L"unanswered")->ConnectToCategory(L"plan", Regions(), live.Callback()));
  EXPECT_TRUE(live.Recorder().AwaitHeartbeats(20));
  silent.Recorder().HoldHeartbeats(false);
}

// Runs kobservice_subscriber, which prints "ready" once it is subscribed;
// kills it on demand.
class SubscriberProcess {
 public:
  SubscriberProcess(int port, const std::wstring& database)
      : program_(KOBSERVICE_SUBSCRIBER,
                 {std::to_string(port), std::string(database.begin(), database.end()), "plan",
                  "Regions"},
                 [this](const std::string& line) {
                   ready_ = line == "ready";
                   return true;
                 }) {}
  bool Ready() const { return ready_; }
  void Kill() { program_.Kill(); }

 private:
  bool ready_ = false;  // before program_, which sets it while it starts
  ChildProgram program_;
};

TEST_P(Heartbeats, AClientProcessKilledWhileSubscribedIsLetGo) {
  ShortTimings restore;
  ShortenHeartbeats();
  kobtest::LogCapture log("KOBService.ApplicationDB", log4cxx::Level::getInfo());
  TestService service(GetParam());
  ASSERT_TRUE(service.Start());
  const std::wstring name = service.Name(L"killed");
  Common::SmartPtr<ApplicationDBImpl> object = service.Database(name);
  CategoryClient owner(service.Port());
  Common::SmartPtr<kob::ICategoryVC> plan(
      owner.Open(name)->CreateCategory(L"plan", Regions(), nullptr));

  SubscriberProcess subscriber(service.Port(), name);
  ASSERT_TRUE(subscriber.Ready());
  EXPECT_EQ(object->GetSubscriberCount(), 2);
  subscriber.Kill();
  EXPECT_TRUE(kobtest::eventually([&] { return object->GetSubscriberCount() == 1; }));
  EXPECT_EQ(log.count(kobtest::atLevel("INFO").startingWith("Removing subscriber ")), 1);
  EXPECT_FALSE(Refused(*plan)) << "the other client goes on";
}

// While a client is subscribed, the idle checks of the auto-terminate thread
// start again from zero; once Close has ended every subscription (the
// count is 0), four idle checks stop the service. Waits for the
// subscription to be in place before four idle checks could have stopped
// the service: where the machine is too slow for that at one period, the
// case runs again at twice the period.
TEST(Termination, ASubscriberResetsTheIdleCountAndCloseEndsEverySubscription) {
  for (auto period = std::chrono::milliseconds(100);; period *= 2) {
    ASSERT_LE(period, std::chrono::seconds(10)) << "no subscription within four idle checks";
    ShortTimings restore;
    ShortenHeartbeats();
    Timings().autoTerminatePeriod = period;
    kobtest::LogCapture log("KOBService.KOB", log4cxx::Level::getInfo());
    TestService service(Backend::SQLite, "<AutoTerminate>1</AutoTerminate>");
    ASSERT_TRUE(service.Start());
    CategoryClient client(service.Port());
    Common::SmartPtr<kob::IApplicationDB> db = client.Open(L"subscribed");
    Common::SmartPtr<kob::ICategoryVC> plan(
        db->CreateCategory(L"plan", Regions(), client.Callback()));
    // Read once a heartbeat shows the subscription: an idle check that began
    // before it has been logged by then.
    ASSERT_TRUE(client.Recorder().AwaitHeartbeats(1));
    const int idleBefore =
        log.count(kobtest::withMessage("Auto-terminate detected no connections"));
    if (idleBefore >= 4) continue;  // the service stopped itself meanwhile
    // Thirty heartbeats, and at least three periods (a heartbeat every
    // 20 ms at most): several checks, none idle.
    const int heartbeats = std::max<int>(30, 3 * period / std::chrono::milliseconds(20));
    ASSERT_TRUE(client.Recorder().AwaitHeartbeats(heartbeats, std::chrono::minutes(1)));
    EXPECT_EQ(log.count(kobtest::withMessage("Auto-terminate detected no connections")),
              idleBefore);
    EXPECT_EQ(service.Control().Stops(), 0);

    Common::SmartPtr<ApplicationDBImpl> object = service.Database(L"subscribed");
    object->Close();
    EXPECT_EQ(object->GetSubscriberCount(), 0);
    EXPECT_TRUE(Refused(*plan));
    EXPECT_EQ(service.Control().AwaitStop(), 0);
    EXPECT_EQ(log.count(kobtest::withMessage("Auto-terminate detected no connections")),
              idleBefore + 4);
    return;
  }
}

// A category connection opened on a database object while another call
// lets the object go (having found its database deleted, by this process
// or another) is refused as later calls on the object are, and is listed
// nowhere: no sweep reaches the lists of an object let go, so a listing
// would keep the connection, and the database's own connections, for
// good.
TEST_P(Subscriptions, AConnectionOpenedAsItsDatabaseIsLetGoSubscribesToNothing) {
  TestService service(GetParam());
  ASSERT_TRUE(service.Start());
  const std::wstring name = service.Name(L"letgo");
  CategoryClient client(service.Port());
  Common::SmartPtr<kob::ICategoryVC> made(
      client.Open(name)->CreateCategory(L"plan", Regions(), nullptr));
  Common::SmartPtr<ApplicationDBImpl> object = service.Database(name);
  service.Service().Root()->ForgetDatabase(object->Parts());
  EXPECT_THROW(object->ConnectToCategory(L"plan", Regions(), nullptr),
               ZUVI::RemoteNullPointerException);
  EXPECT_EQ(object->GetSubscriberCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Databases, Subscriptions, ::testing::ValuesIn(AllBackends()),
                         BackendParamName);
INSTANTIATE_TEST_SUITE_P(Databases, Heartbeats, ::testing::ValuesIn(AllBackends()),
                         BackendParamName);

}  // namespace
}  // namespace kobservicetest
