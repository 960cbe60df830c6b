// Heartbeat monitoring between two cores joined in memory: successes,
// failures (object gone, connection closed, time-out), cancel, callbacks
// that throw, the order of due times, a peer that never answers beside one
// that does, and shut-down with monitors running.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/platformthread.h"
#include "heartbeat/heartbeatmonitorthread.h"
#include "testing/logcapture.h"
#include "twocores.h"
#include "zuvi/exception.h"
#include "zuvi/heartbeatmonitor.h"

namespace zuvicoretest {
namespace {

using std::chrono::milliseconds;

constexpr int kPollDelay = 10;                            // ms between heartbeats in these tests
constexpr auto kPatience = std::chrono::seconds(10);      // generous bound of every wait
constexpr const char* kThreadPrefix = "Core.HeartbeatM";  // the name cut to 15 bytes

// Counts the heartbeats it serves; while `blocked`, each heartbeat waits
// until it is released.
class WatchedCalculator : public CalculatorImpl {
 public:
  void heartbeat() override {
    std::unique_lock<std::mutex> hold(mutex);
    ++served;
    changed.notify_all();
    changed.wait(hold, [this] { return !blocked; });
  }

  void block() {
    std::lock_guard<std::mutex> hold(mutex);
    blocked = true;
  }
  void release() {
    std::lock_guard<std::mutex> hold(mutex);
    blocked = false;
    changed.notify_all();
  }
  bool awaitServed(int count) {
    std::unique_lock<std::mutex> hold(mutex);
    return changed.wait_for(hold, kPatience, [&] { return served >= count; });
  }
  int servedCount() {
    std::lock_guard<std::mutex> hold(mutex);
    return served;
  }

 private:
  std::mutex mutex;
  std::condition_variable changed;
  int served = 0;
  bool blocked = false;
};

// Records every callback ("success", "fail", "cancel") with its arguments
// and thread; answers heartbeatFail from `failAnswers` (then false) and
// throws from the callbacks named in `throwFrom`.
class RecordingCallback : public ZUVI::IHeartbeatMonitorCallback {
 public:
  struct Call {
    std::string kind;
    ZUVI::IObject* object;
    void* payload;
    std::string thread;
  };

  void heartbeatSuccess(ZUVI::IObject* object, void* payload) override {
    record("success", object, payload);
    if (duringSuccess) duringSuccess();
    if (throwFrom.find("success") != std::string::npos) throw std::runtime_error("success broke");
  }
  bool heartbeatFail(ZUVI::IObject* object, void* payload) override {
    const int n = record("fail", object, payload);
    if (throwFrom.find("fail") != std::string::npos) throw 42;
    return n <= static_cast<int>(failAnswers.size()) && failAnswers[n - 1];
  }
  void heartbeatCancel(ZUVI::IObject* object, void* payload) override {
    record("cancel", object, payload);
    if (throwFrom.find("cancel") != std::string::npos) throw std::runtime_error("cancel broke");
  }

  // Waits until `count` calls of `kind` (empty: of any kind) have arrived.
  bool await(const std::string& kind, int count) {
    std::unique_lock<std::mutex> hold(mutex);
    return changed.wait_for(hold, kPatience, [&] { return countLocked(kind) >= count; });
  }
  int count(const std::string& kind) {
    std::lock_guard<std::mutex> hold(mutex);
    return countLocked(kind);
  }
  std::vector<Call> calls() {
    std::lock_guard<std::mutex> hold(mutex);
    return recorded;
  }
  std::vector<std::string> kinds() {
    std::vector<std::string> out;
    for (const Call& call : calls()) out.push_back(call.kind);
    return out;
  }

  std::vector<bool> failAnswers;
  std::string throwFrom;
  // Runs inside heartbeatSuccess; set before monitoring starts.
  std::function<void()> duringSuccess;

 private:
  // The number of calls of `kind` so far, this one included.
  int record(const std::string& kind, ZUVI::IObject* object, void* payload) {
    std::lock_guard<std::mutex> hold(mutex);
    recorded.push_back({kind, object, payload, Common::PlatformThread::GetName()});
    changed.notify_all();
    return countLocked(kind);
  }
  int countLocked(const std::string& kind) {
    int n = 0;
    for (const Call& call : recorded) n += kind.empty() || call.kind == kind;
    return n;
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Call> recorded;
};

class Heartbeats : public TwoCores {
 protected:
  void SetUp() override {
    Common::SmartPtr<ZUVI::IConfig> clientConfig = testConfig(3, 5000);
    clientConfig->setHeartbeatPollDelay(kPollDelay);
    clientConfig->setHeartbeatInvokeTimeout(5000);
    client = makeCore(clientConfig.get());
    server = makeCore(testConfig(3).get());
    auto ends = MemoryConnection::join(client.get(), server.get());
    clientEnd = ends.first;
    serverEnd = ends.second;
    watched = new WatchedCalculator();
    server->activate(watched.get(), __FILE__, __LINE__);
    remote = client->createRemoteObject(clientEnd.get(), watched->getId());
    stub = CalculatorStub::create(remote.get());
    callback = new RecordingCallback();
  }

  void TearDown() override {
    if (watched) watched->release();
    if (monitor) monitor->cancel();
    monitor = nullptr;
    stub = nullptr;
    remote = nullptr;
    TwoCores::TearDown();
  }

  Common::SmartPtr<ZUVI::IHeartbeatMonitor> watch(void* payload = nullptr) {
    return client->addHeartbeatMonitor(stub.get(), remote.get(), callback.get(), payload);
  }

  Common::SmartPtr<WatchedCalculator> watched;
  Common::SmartPtr<ZUVI::IRemoteObject> remote;
  Common::SmartPtr<ICalculator> stub;
  Common::SmartPtr<RecordingCallback> callback;
  Common::SmartPtr<ZUVI::IHeartbeatMonitor> monitor;
};

TEST_F(Heartbeats, SucceedOnTheHeartbeatThreadUntilCancelled) {
  int token = 0;
  monitor = watch(&token);
  EXPECT_EQ(monitor->getObject(), static_cast<ZUVI::IObject*>(stub.get()));
  EXPECT_EQ(monitor->getCallback(), callback.get());
  EXPECT_EQ(monitor->getPayload(), &token);

  ASSERT_TRUE(callback->await("success", 3));
  EXPECT_GE(watched->servedCount(), 3);
  for (const auto& call : callback->calls()) {
    EXPECT_EQ(call.object, static_cast<ZUVI::IObject*>(stub.get()));
    EXPECT_EQ(call.payload, &token);
    EXPECT_EQ(call.thread, kThreadPrefix);
  }

  monitor->cancel();
  const std::vector<RecordingCallback::Call> calls = callback->calls();
  ASSERT_EQ(calls.back().kind, "cancel");
  EXPECT_EQ(calls.back().payload, &token);
  EXPECT_EQ(calls.back().thread, Common::PlatformThread::GetName());
  EXPECT_EQ(callback->count("fail"), 0);
  EXPECT_EQ(monitor->getObject(), nullptr);
  EXPECT_EQ(monitor->getCallback(), nullptr);
  EXPECT_EQ(monitor->getPayload(), nullptr);

  // Ended for good: no new heartbeat and no second heartbeatCancel. Cancel
  // does not wait for a heartbeat under way, so the one already sent when it
  // ran may still be served, and only that one.
  const int served = watched->servedCount();
  monitor->cancel();
  std::this_thread::sleep_for(milliseconds(10 * kPollDelay));
  EXPECT_LE(watched->servedCount(), served + 1);
  EXPECT_EQ(callback->count("cancel"), 1);
  EXPECT_EQ(callback->calls().size(), calls.size());
}

TEST_F(Heartbeats, FailureAnswersDecideWhetherMonitoringGoesOn) {
  kobtest::LogCapture capture("ZUVI.Core.HeartbeatMonitor", log4cxx::Level::getWarn());
  callback->failAnswers = {true, true, true, false};
  server->deactivate(watched.get());  // the served object disappears: -1 replies
  monitor = watch();

  ASSERT_TRUE(callback->await("fail", 4));
  std::this_thread::sleep_for(milliseconds(10 * kPollDelay));
  EXPECT_EQ(callback->count("fail"), 4);
  EXPECT_EQ(callback->count("success"), 0);
  EXPECT_EQ(monitor->getCallback(), nullptr);  // ended
  monitor->cancel();                           // does nothing now
  EXPECT_EQ(callback->count("cancel"), 0);

  const std::vector<kobtest::LogLine> lines = capture.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front().level, "ERROR");
  EXPECT_EQ(lines.front().message.rfind("execute: ", 0), 0u) << lines.front().message;
}

TEST_F(Heartbeats, AClosedConnectionFailsTheHeartbeat) {
  // Closed while a heartbeat waits for its reply: the call is abandoned
  // (-3); the next one finds the connection gone.
  kobtest::LogCapture capture("ZUVI.Core.HeartbeatMonitor", log4cxx::Level::getWarn());
  callback->failAnswers = {true, false};
  watched->block();
  monitor = watch();
  ASSERT_TRUE(watched->awaitServed(1));
  clientEnd->close();
  ASSERT_TRUE(callback->await("fail", 2));
  watched->release();
  std::this_thread::sleep_for(milliseconds(10 * kPollDelay));
  EXPECT_EQ(callback->kinds(), (std::vector<std::string>{"fail", "fail"}));
  EXPECT_EQ(watched->servedCount(), 1);
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{"execute: abandoned",
                                      "execute: Connection to remote object has been terminated"}));
}

TEST_F(Heartbeats, ATimedOutHeartbeatIsAFailureLoggedAsWarning) {
  kobtest::LogCapture capture("ZUVI.Core.HeartbeatMonitor", log4cxx::Level::getWarn());
  watched->block();
  monitor = watch();
  monitor->setInvokeTimeout(20);
  ASSERT_TRUE(callback->await("fail", 1));
  const std::vector<kobtest::LogLine> lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, "WARN");
  EXPECT_EQ(lines[0].message, "execute: invocation request timed out");
}

// Cancel does not wait for a peer that is slow to answer: the heartbeat
// under way is dropped, and its reply, when it comes, reaches no callback.
TEST_F(Heartbeats, CancelDropsTheHeartbeatUnderWayWithoutWaitingForIt) {
  watched->block();
  monitor = watch();
  ASSERT_TRUE(watched->awaitServed(1));

  auto cancelled = std::async(std::launch::async, [this] { monitor->cancel(); });
  ASSERT_EQ(cancelled.wait_for(kPatience), std::future_status::ready);
  watched->release();
  std::this_thread::sleep_for(milliseconds(10 * kPollDelay));
  EXPECT_EQ(callback->kinds(), (std::vector<std::string>{"cancel"}));
  EXPECT_EQ(watched->servedCount(), 1);
}

// A callback that runs is waited for: after cancel no callback runs.
TEST_F(Heartbeats, CancelWaitsForTheCallbackThatRuns) {
  std::promise<void> entered;
  std::promise<void> leave;
  std::shared_future<void> left = leave.get_future().share();
  callback->duringSuccess = [&, once = std::make_shared<std::once_flag>()] {
    std::call_once(*once, [&] {
      entered.set_value();
      left.wait();
    });
  };
  monitor = watch();
  ASSERT_EQ(entered.get_future().wait_for(kPatience), std::future_status::ready);

  auto cancelled = std::async(std::launch::async, [this] { monitor->cancel(); });
  EXPECT_EQ(cancelled.wait_for(milliseconds(50)), std::future_status::timeout);
  leave.set_value();
  ASSERT_EQ(cancelled.wait_for(kPatience), std::future_status::ready);
  std::vector<std::string> kinds = callback->kinds();
  ASSERT_GE(kinds.size(), 2u);
  EXPECT_EQ(kinds.back(), "cancel");
  kinds.pop_back();
  EXPECT_EQ(kinds, std::vector<std::string>(kinds.size(), "success"));
  std::this_thread::sleep_for(milliseconds(10 * kPollDelay));  // nothing more comes
  EXPECT_EQ(callback->calls().size(), kinds.size() + 1);
}

// A peer whose heartbeats go unanswered (eight of them, each waiting a
// minute) delays no other peer's heartbeats.
TEST_F(Heartbeats, APeerThatNeverAnswersDelaysNoOtherPeer) {
  Common::SmartPtr<ZUVI::Core> other = makeCore(testConfig(3).get());
  auto otherEnds = MemoryConnection::join(client.get(), other.get());
  Common::SmartPtr<WatchedCalculator> answering(new WatchedCalculator());
  other->activate(answering.get(), __FILE__, __LINE__);
  Common::SmartPtr<ZUVI::IRemoteObject> answeringRemote(
      client->createRemoteObject(otherEnds.first.get(), answering->getId()));
  Common::SmartPtr<ICalculator> answeringStub = CalculatorStub::create(answeringRemote.get());

  watched->block();
  std::vector<Common::SmartPtr<RecordingCallback>> silentCallbacks;
  std::vector<Common::SmartPtr<ZUVI::IHeartbeatMonitor>> silent;
  for (int i = 0; i < 8; ++i) {
    silentCallbacks.emplace_back(new RecordingCallback());
    silent.emplace_back(client->addHeartbeatMonitor(stub.get(), remote.get(),
                                                    silentCallbacks.back().get(), nullptr));
    silent.back()->setInvokeTimeout(60000);
  }
  ASSERT_TRUE(watched->awaitServed(1));
  monitor = client->addHeartbeatMonitor(answeringStub.get(), answeringRemote.get(), callback.get(),
                                        nullptr);
  EXPECT_TRUE(callback->await("success", 20));
  EXPECT_EQ(callback->count("fail"), 0);
  for (auto& c : silentCallbacks) EXPECT_EQ(c->calls().size(), 0u);

  for (auto& m : silent) m->cancel();
  watched->release();
  monitor->cancel();
  monitor = nullptr;
  answeringStub = nullptr;
  answeringRemote = nullptr;
  otherEnds.first->close();
  otherEnds.second->close();
  other->shutdown(false);
}

// A callback that throws is logged and counts as a failure; the heartbeat
// thread goes on serving the other monitors.
TEST_F(Heartbeats, AThrowingCallbackCountsAsFailure) {
  struct Case {
    const char* throwFrom;
    std::vector<bool> failAnswers;
    std::vector<std::string> kinds;  // the first calls, then monitoring ends
  };
  const Case cases[] = {
      {"success", {false}, {"success", "fail"}},
      {"success", {true, false}, {"success", "fail", "success", "fail"}},
      {"fail", {true}, {"fail"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.throwFrom);
    kobtest::LogCapture capture("ZUVI.Core.HeartbeatMonitor", log4cxx::Level::getError());
    Common::SmartPtr<RecordingCallback> thrower(new RecordingCallback());
    thrower->throwFrom = c.throwFrom;
    thrower->failAnswers = c.failAnswers;
    const bool fromFail = std::string(c.throwFrom) == "fail";
    if (fromFail) server->deactivate(watched.get());
    Common::SmartPtr<ZUVI::IHeartbeatMonitor> broken =
        client->addHeartbeatMonitor(stub.get(), remote.get(), thrower.get(), nullptr);
    Common::SmartPtr<RecordingCallback> healthy(new RecordingCallback());
    healthy->failAnswers.assign(1000, true);
    Common::SmartPtr<ZUVI::IHeartbeatMonitor> other =
        client->addHeartbeatMonitor(stub.get(), remote.get(), healthy.get(), nullptr);

    ASSERT_TRUE(thrower->await(c.kinds.back(), static_cast<int>(c.failAnswers.size())));
    std::this_thread::sleep_for(milliseconds(10 * kPollDelay));
    EXPECT_EQ(thrower->kinds(), c.kinds);
    EXPECT_EQ(broken->getCallback(), nullptr);                // ended
    EXPECT_TRUE(healthy->await("", healthy->count("") + 2));  // the thread goes on

    const std::string expected = fromFail ? "execute: heartbeatFail threw an unknown exception"
                                          : "execute: heartbeatSuccess threw: success broke";
    EXPECT_GE(capture.count(kobtest::withMessage(expected)), 1) << expected;
    other->cancel();
  }
}

TEST_F(Heartbeats, AThrowingCancelCallbackIsLoggedNotRaised) {
  kobtest::LogCapture capture("ZUVI.Core.HeartbeatMonitor", log4cxx::Level::getError());
  callback->throwFrom = "cancel";
  monitor = watch();
  EXPECT_NO_THROW(monitor->cancel());
  EXPECT_EQ(callback->count("cancel"), 1);
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0].message, "cancel: heartbeatCancel threw: cancel broke");
}

TEST_F(Heartbeats, NullArgumentsAreRefused) {
  struct Case {
    bool object, remote, callback;
    const char* message;
  };
  const Case cases[] = {
      {false, true, true, "HeartbeatMonitorThread::addMonitor: argument 'object' cannot be null"},
      {true, false, true,
       "HeartbeatMonitorThread::addMonitor: argument 'remoteObject' cannot be null"},
      {true, true, false, "HeartbeatMonitorThread::addMonitor: argument 'hmcb' cannot be null"},
      {false, false, false, "HeartbeatMonitorThread::addMonitor: argument 'object' cannot be null"},
  };
  for (const Case& c : cases) {
    try {
      client->addHeartbeatMonitor(c.object ? stub.get() : nullptr,
                                  c.remote ? remote.get() : nullptr,
                                  c.callback ? callback.get() : nullptr, nullptr);
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const ZUVI::InvalidUseException& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// Waits for the shut-down to reach the heartbeat thread before the
// heartbeat under way ends, and for the heartbeat threads to be listed and
// gone by name: a thread is listed once it has named itself, until a little
// after its join.
TEST_F(Heartbeats, ShutDownStopsTheThreadWithMonitorsRunning) {
  watched->block();  // the first heartbeat is under way when shut-down begins
  std::vector<Common::SmartPtr<RecordingCallback>> callbacks;
  std::vector<Common::SmartPtr<ZUVI::IHeartbeatMonitor>> monitors;
  for (int i = 0; i < 4; ++i) {
    callbacks.emplace_back(new RecordingCallback());
    callbacks.back()->failAnswers = {true, true, true};
    monitors.emplace_back(
        client->addHeartbeatMonitor(stub.get(), remote.get(), callbacks.back().get(), nullptr));
  }
  monitor = watch();
  ASSERT_TRUE(watched->awaitServed(1));
  EXPECT_EQ(awaitThreadsNamed(kThreadPrefix, 2), 2);  // the client's and the server's

  // The heartbeat is released once the shut-down has come to the thread.
  kobtest::LogCapture steps("ZUVI.Core.Core", log4cxx::Level::getTrace());
  auto stopped = std::async(std::launch::async, [this] { client->shutdown(false); });
  EXPECT_TRUE(kobtest::eventually([&] {
    return steps.count(kobtest::withMessage("deinitializing HeartbeatMonitorThread")) == 1;
  }));
  watched->release();
  ASSERT_EQ(stopped.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(awaitThreadsNamed(kThreadPrefix, 1), 1);

  // No callback after shut-down; the handles stay usable.
  std::vector<size_t> counts;
  for (auto& c : callbacks) counts.push_back(c->calls().size());
  std::this_thread::sleep_for(milliseconds(10 * kPollDelay));
  for (size_t i = 0; i < callbacks.size(); ++i) EXPECT_EQ(callbacks[i]->calls().size(), counts[i]);
  for (auto& m : monitors) m->cancel();
  for (auto& c : callbacks) EXPECT_EQ(c->count("cancel"), 1);

  try {
    client->addHeartbeatMonitor(stub.get(), remote.get(), callback.get(), nullptr);
    ADD_FAILURE() << "accepted after shut-down";
  } catch (const ZUVI::InvalidUseException& e) {
    EXPECT_STREQ(e.what(), "core was already deinitialized");
  }
  client = nullptr;  // TearDown must not shut it down again
}

TEST_F(Heartbeats, ACallbackThatShutsItsOwnCoreDownEndsTheThreadAfterItReturns) {
  std::promise<void> shutDown;
  callback->duringSuccess = [&] {
    client->shutdown(false);
    shutDown.set_value();
  };
  monitor = watch();
  // The heartbeat thread does not wait for itself.
  ASSERT_EQ(shutDown.get_future().wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(awaitThreadsNamed(kThreadPrefix, 1), 1);  // the server's is left
  EXPECT_EQ(callback->count("success"), 1);
  // Once that thread has left, nothing but this test holds the core (the
  // memory connection's ends hold each other until both are closed).
  monitor = nullptr;
  stub = nullptr;
  remote = nullptr;
  clientEnd->close();
  serverEnd->close();
  clientEnd = nullptr;
  EXPECT_EQ(awaitRefCount(client, 1), 1);
  client = nullptr;  // TearDown must not shut it down again
}

// The thread on its own, with explicit poll delays, beside the two cores'
// own heartbeat threads.
class HeartbeatThread : public Heartbeats {
 protected:
  static constexpr int kCoreThreads = 2;  // the client's and the server's

  void SetUp() override {
    Heartbeats::SetUp();
    config = testConfig();
    thread = new ZUVI::HeartbeatMonitorThread(config.get());
  }
  void TearDown() override {
    thread->stopMonitoring();
    thread = nullptr;
    Heartbeats::TearDown();
  }

  Common::SmartPtr<ZUVI::IHeartbeatMonitor> add(RecordingCallback* cb, int pollDelay) {
    return thread->addMonitor(stub.get(), remote.get(), cb, nullptr, pollDelay);
  }

  Common::SmartPtr<ZUVI::IConfig> config;
  Common::SmartPtr<ZUVI::HeartbeatMonitorThread> thread;
};

TEST_F(HeartbeatThread, AnEarlierDueMonitorIsServedWhileALaterOneWaits) {
  thread->startMonitoring();
  Common::SmartPtr<RecordingCallback> slow(new RecordingCallback());
  Common::SmartPtr<RecordingCallback> fast(new RecordingCallback());
  Common::SmartPtr<ZUVI::IHeartbeatMonitor> late = add(slow.get(), 60000);
  Common::SmartPtr<ZUVI::IHeartbeatMonitor> early = add(fast.get(), kPollDelay);
  ASSERT_TRUE(fast->await("success", 3));
  EXPECT_EQ(slow->calls().size(), 0u);
  early->cancel();
  late->cancel();
}

// Waits for the thread counts it checks: a started thread is listed once it
// has named itself, a stopped one until a little after its join.
TEST_F(HeartbeatThread, StopDropsQueuedMonitorsWithoutCallbacksAndStartsAgain) {
  thread->startMonitoring();
  thread->startMonitoring();  // already running
  EXPECT_EQ(awaitThreadsNamed(kThreadPrefix, kCoreThreads + 1), kCoreThreads + 1);

  Common::SmartPtr<RecordingCallback> queued(new RecordingCallback());
  Common::SmartPtr<ZUVI::IHeartbeatMonitor> dropped = add(queued.get(), 60000);
  thread->stopMonitoring();
  EXPECT_EQ(awaitThreadsNamed(kThreadPrefix, kCoreThreads), kCoreThreads);
  EXPECT_EQ(queued->calls().size(), 0u);
  EXPECT_NE(dropped->getCallback(), nullptr);  // not ended, only no longer driven

  // A monitor added while stopped gets its first heartbeat once started.
  monitor = add(callback.get(), kPollDelay);
  thread->startMonitoring();
  EXPECT_EQ(awaitThreadsNamed(kThreadPrefix, kCoreThreads + 1), kCoreThreads + 1);
  ASSERT_TRUE(callback->await("success", 2));
  EXPECT_EQ(queued->calls().size(), 0u);
  dropped->cancel();
  EXPECT_EQ(queued->kinds(), (std::vector<std::string>{"cancel"}));
}

}  // namespace
}  // namespace zuvicoretest
