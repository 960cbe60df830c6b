// The loopback service of the end-to-end tests: a core on a loopback port
// serving the test implementations of the three served interfaces, the root
// object under the name "KOBService", and a client callback object that
// records what the service tells it and can hold calls that arrive.
#ifndef KOBINTERFACE_TESTS_LOOPBACKSERVICE_H_
#define KOBINTERFACE_TESTS_LOOPBACKSERVICE_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "common/smartptr.h"
#include "samples.h"
#include "testing/eventually.h"
#include "testimpls.h"
#include "zuvi/config.h"
#include "zuvi/connectionservice.h"
#include "zuvi/core.h"
#include "zuvi/objectregistrar.h"

namespace kobtest {

// How long the service waits for a client's answer to heartbeat and
// getVersion.
inline constexpr int kCallbackTimeout = 1000;

// The service side: a core on a loopback port serving the root object under
// the name "KOBService", which hands out the database, which hands out the
// category connection.
struct Service {
  // `invocationTimeout`: also how long a connection whose peer does not
  // read may be held.
  explicit Service(int invocationTimeout = kCallbackTimeout) {
    Common::SmartPtr<ZUVI::IConfig> config(ZUVI::ICore::standardConfig());
    config->setDispatcherThreads(4);
    config->setInvocationTimeout(invocationTimeout);
    core = ZUVI::ICore::createInstance(nullptr, config.get());
    root = new TestKOB();
    database = new TestApplicationDB();
    category = new TestCategoryVC();
    core->activate(root.get(), nullptr, 0);
    core->activate(database.get(), nullptr, 0);
    core->activate(category.get(), nullptr, 0);
    root->database = database.get();
    database->category = category.get();
    core->getObjectRegistrar()->registerObject("KOBService", root.get());
    uri = core->startListenService("tcp://127.0.0.1:0", nullptr)->getLocalURI();
  }
  ~Service() {
    // The callback stubs hold the connections they arrived on.
    database->received = nullptr;
    category->received = nullptr;
    core->deactivate(category.get());
    core->deactivate(database.get());
    core->deactivate(root.get());
    core->shutdown(false);
  }

  Common::SmartPtr<ZUVI::ICore> core;
  Common::SmartPtr<TestKOB> root;
  Common::SmartPtr<TestApplicationDB> database;
  Common::SmartPtr<TestCategoryVC> category;
  std::string uri;
};

// The client's own callback object: records what the service told it, and
// can hold every call that arrives until the test lets them go.
class ClientCallback : public kob::NotificationCallbackSkeleton {
 public:
  std::wstring getVersion() override {
    pass();
    return L"client-1.0";
  }
  void heartbeat() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++heartbeats_;
  }
  void NewRevisionNotification(const wchar_t* category, const wchar_t* branch,
                               const kob::Revision& revision) override {
    pass();
    std::lock_guard<std::mutex> lock(mutex_);
    notifications_.push_back(std::wstring(category) + L"/" + branch);
    lastRevision_ = revision;
    changed_.notify_all();
  }
  void CommitResult(const wchar_t* changeSetId, const kob::CommitResult& commitResult) override {
    pass();
    std::lock_guard<std::mutex> lock(mutex_);
    notifications_.push_back(changeSetId);
    lastCommitResult_ = commitResult;
    changed_.notify_all();
  }

  void hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    holding_ = true;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    holding_ = false;
    changed_.notify_all();
  }
  // Waits until `count` calls are being held.
  bool awaitHeld(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return held_ == count; });
  }
  // Waits until `count` notifications have arrived; gives them.
  std::vector<std::wstring> awaitNotifications(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, kPatience, [&] { return notifications_.size() >= count; });
    return notifications_;
  }
  int heartbeats() {
    std::lock_guard<std::mutex> lock(mutex_);
    return heartbeats_;
  }
  std::string lastRevision() {
    std::lock_guard<std::mutex> lock(mutex_);
    return storedText(lastRevision_);
  }
  std::string lastCommitResult() {
    std::lock_guard<std::mutex> lock(mutex_);
    return storedText(lastCommitResult_);
  }

 private:
  void pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++held_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !holding_; });
    --held_;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool holding_ = false;
  int held_ = 0;
  int heartbeats_ = 0;
  std::vector<std::wstring> notifications_;
  kob::Revision lastRevision_;
  kob::CommitResult lastCommitResult_;
};

}  // namespace kobtest

#endif  // KOBINTERFACE_TESTS_LOOPBACKSERVICE_H_
