// Test support for the category connections: the callback object a test
// client serves to the service, declarations of element spaces and
// parameters, and a client that opens one category with its own callback.
#ifndef LIBKOBSERVICE_TESTS_SUPPORT_CATEGORYCLIENT_H_
#define LIBKOBSERVICE_TESTS_SUPPORT_CATEGORYCLIENT_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/smartptr.h"
#include "kobclient.h"
#include "kobinterface/categoryvc.h"
#include "kobinterface/notificationcallback.h"

namespace kobservicetest {

// One NewRevisionNotification as the client received it.
struct Notification {
  std::wstring category;
  std::wstring branch;
  int branchId = 0;
  int revision = 0;
};

// One CommitResult as the client received it.
struct CommitOutcome {
  std::wstring changeSetId;
  int code = 0;
  std::wstring message;
  int branch = 0;
  int revision = 0;
};

// The client's callback object: records the notifications and commit results
// it receives, in one order, and counts the heartbeats; while
// `failHeartbeats` is above 0, a heartbeat fails (and counts it down); while
// heartbeats are held, a heartbeat waits (unanswered) until they are let go.
class RecordingCallback : public kob::NotificationCallbackSkeleton {
 public:
  std::wstring getVersion() override { return L"test-client"; }
  void heartbeat() override;
  void NewRevisionNotification(const wchar_t* category, const wchar_t* branch,
                               const kob::Revision& revision) override;
  void CommitResult(const wchar_t* changeSetId, const kob::CommitResult& result) override;

  // Waits (at most `timeout`) until `count` notifications have come; what
  // came.
  std::vector<Notification> AwaitNotifications(
      std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits (at most `timeout`) until `count` commit results have come; what
  // came.
  std::vector<CommitOutcome> AwaitCommitResults(
      std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // What came, in order: 'C' per commit result, 'N' per notification.
  std::string Arrivals();
  // Waits until `count` heartbeats have come; false after `timeout`.
  bool AwaitHeartbeats(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  std::atomic<int> failHeartbeats{0};
  // Holds every heartbeat from now on, or lets the held ones go.
  void HoldHeartbeats(bool hold);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Notification> notifications_;
  std::vector<CommitOutcome> commitResults_;
  std::string arrivals_;
  int heartbeats_ = 0;
  bool holding_ = false;
};

// --- Records -----------------------------------------------------------------
kob::BranchRange Range(int branch, int low, int high);
kob::BranchRev At(int branch, int rev);
// One line per label ("L space number=label") and per value ("V identifier
// tuple value @revision", the tuple's numbers separated by commas) of the
// change sets, sorted: rows arrive in the order their tasks finish.
std::vector<std::wstring> Lines(const std::vector<kob::ChangeSet>& sets);
// A final change set that labels new elements of `space`, each with the
// next temporary number (-1, -2, ...), and gives each a double value of
// `identifier` (one index, over `space`), in the order given.
kob::ChangeSet NewLabelsWithValues(const std::wstring& space, const kob::Identifier& identifier,
                                   const std::vector<std::pair<std::wstring, double>>& values);

// --- Declarations ----------------------------------------------------------
kob::SetDomain Domain(const std::wstring& name, const std::wstring& elementSpace,
                      bool isInteger = false);
// The root set of an element space: indexed by the space itself.
kob::Identifier Set(const std::wstring& space, int order = 1);
// A parameter over element spaces: one index named after its space (column
// "i"), or several named after their spaces followed by "Index".
kob::Identifier Parameter(const std::wstring& name, const std::vector<std::wstring>& spaces,
                          const std::wstring& datatype = L"double", int order = 1);
// A parameter with explicitly given indices.
kob::Identifier Indexed(const std::wstring& name, const std::vector<kob::SetDomain>& indices,
                        const std::wstring& datatype, int order = 1);

// A test client with its callback object served by its own core.
class CategoryClient {
 public:
  // `invocationTimeout` as for KobClient.
  explicit CategoryClient(int port, const std::string& encoding = "binary",
                          int invocationTimeout = 0);
  ~CategoryClient();
  CategoryClient(const CategoryClient&) = delete;
  CategoryClient& operator=(const CategoryClient&) = delete;

  Common::SmartPtr<kob::IApplicationDB> Open(const std::wstring& name) {
    return client_.Open(name);
  }
  // The callback to pass (activated in this client's core).
  kob::INotificationCallback* Callback() { return callback_.get(); }
  RecordingCallback& Recorder() { return *callback_; }
  KobClient& Client() { return client_; }

 private:
  KobClient client_;
  Common::SmartPtr<RecordingCallback> callback_;
};

}  // namespace kobservicetest

#endif  // LIBKOBSERVICE_TESTS_SUPPORT_CATEGORYCLIENT_H_
