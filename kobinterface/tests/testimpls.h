// Test implementations of the service's interfaces: the three served ones
// record which method ran with which key arguments and answer with values
// set beforehand; the client callback records what it was told. They carry
// no service logic.
#ifndef KOBINTERFACE_TESTS_TESTIMPLS_H_
#define KOBINTERFACE_TESTS_TESTIMPLS_H_

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "kobinterface/applicationdb.h"
#include "kobinterface/categoryvc.h"
#include "kobinterface/kob.h"
#include "kobinterface/notificationcallback.h"

namespace kobtest {

// The methods that ran, in order; calls may come from several threads.
// `before` runs at the start of each method: a test makes it throw or wait.
class CallLog {
 public:
  // Records the method name and then runs the test's hook.
  void called(const std::string& method) {
    {
      // The lock covers only the append. The hook runs after it is released, so a hook that blocks
      // does not keep another thread from logging.
      std::lock_guard<std::mutex> lock(mutex_);
      calls.push_back(method);
    }
    // With no hook set, nothing more happens. Tests set before ahead of the calls.
    if (before) before(method);
  }

  // Filled as methods run. Tests read it only after the calls have returned.
  std::vector<std::string> calls;
  std::function<void(const std::string& method)> before;

 private:
  std::mutex mutex_;
};

// Serves the root interface by logging each call and answering with preset values.
class TestKOB : public kob::KOBSkeleton, public CallLog {
 public:
  Common::SmartPtr<kob::IApplicationDB> ConnectToApplicationDatabase(
      const wchar_t* dbName) override {
    called("ConnectToApplicationDatabase");
    lastText = dbName;
    // Null by default, which a reply carries as object id 0.
    return database;
  }
  void heartbeat() override { called("heartbeat"); }

  std::wstring lastText;
  // Not owned here: the test that sets it keeps the object alive.
  kob::IApplicationDB* database = nullptr;
};

class TestApplicationDB : public kob::ApplicationDBSkeleton, public CallLog {
 public:
  bool Authenticate(const kob::UserAuthenticationToken& token) override {
    called("Authenticate");
    lastToken = token;
    return true;
  }
  // The comma form logs the call first and then yields a fixed answer. A hook that throws prevents
  // the answer.
  bool DeleteDatabase() override { return called("DeleteDatabase"), true; }
  std::wstring GetValue(const wchar_t* key) override {
    called("GetValue");
    lastText = key;
    return L"value of " + lastText;
  }
  bool SetValue(const wchar_t* key, const wchar_t* value) override {
    called("SetValue");
    lastText = std::wstring(key) + L"=" + value;
    return true;
  }
  std::int32_t NextUniqueInteger(const wchar_t*) override {
    return called("NextUniqueInteger"), 41;
  }
  std::vector<kob::BranchInfo> EnumerateBranches(const bool&) override {
    return called("EnumerateBranches"), branches;
  }
  kob::BranchInfo GetBranchByName(const wchar_t*) override {
    return called("GetBranchByName"), kob::BranchInfo();
  }
  // The answer is derived from the argument, for example 12 gives id 12 and the name "branch 12".
  // The dispatch tests compare reply text against it.
  kob::BranchInfo GetBranchById(const std::int32_t& branch) override {
    called("GetBranchById");
    kob::BranchInfo info;
    info.id = branch;
    info.name = L"branch " + std::to_wstring(branch);
    return info;
  }
  // Copies its arguments into the result so that a test can check that each one arrived.
  kob::BranchInfo CreateBranch(const wchar_t* name, const kob::BranchRev& branchPoint,
                               const kob::CommitInfo& info, const std::int32_t& authId) override {
    called("CreateBranch");
    kob::BranchInfo b;
    b.name = name;
    b.parentRev = branchPoint;
    b.info = info;
    b.authId = authId;
    return b;
  }
  bool DeleteBranch(const wchar_t*) override { return called("DeleteBranch"), true; }
  bool ReplaceBranchRangeWithSnapshot(const wchar_t*, const std::int32_t&,
                                      const wchar_t*) override {
    return called("ReplaceBranchRangeWithSnapshot"), true;
  }
  bool SetBranchStatus(const std::int32_t&, const bool&) override {
    return called("SetBranchStatus"), true;
  }
  kob::BranchInfo GetGlobalBranch() override {
    return called("GetGlobalBranch"), kob::BranchInfo();
  }
  bool SetGlobalBranch(const std::int32_t&) override { return called("SetGlobalBranch"), true; }
  std::vector<kob::Revision> GetRevisions(const std::int32_t&, const std::int32_t&,
                                          const std::int32_t&) override {
    return called("GetRevisions"), revisions;
  }
  std::vector<kob::CategoryInfo> EnumerateCategories() override {
    return called("EnumerateCategories"), categories;
  }
  kob::CategoryInfo GetCategoryByName(const wchar_t*) override {
    return called("GetCategoryByName"), kob::CategoryInfo();
  }
  kob::CategoryInfo GetCategoryById(const std::int32_t&) override {
    return called("GetCategoryById"), kob::CategoryInfo();
  }
  Common::SmartPtr<kob::ICategoryVC> CreateCategory(
      const wchar_t* categoryName, const std::vector<kob::Identifier>& identifiers,
      kob::INotificationCallback* notificationCallback) override {
    return categoryCall("CreateCategory", categoryName, identifiers, notificationCallback);
  }
  Common::SmartPtr<kob::ICategoryVC> ConnectToCategory(
      const wchar_t* categoryName, const std::vector<kob::Identifier>& identifiers,
      kob::INotificationCallback* notificationCallback) override {
    return categoryCall("ConnectToCategory", categoryName, identifiers, notificationCallback);
  }
  std::vector<kob::AuthorizationProfile> EnumerateAuthorizationProfiles(const bool&) override {
    return called("EnumerateAuthorizationProfiles"), profiles;
  }
  std::int32_t CreateAuthorizationProfile(const kob::AuthorizationProfile&) override {
    return called("CreateAuthorizationProfile"), 3;
  }
  kob::AuthorizationProfile GetAuthorizationProfileByName(const wchar_t*) override {
    return called("GetAuthorizationProfileByName"), kob::AuthorizationProfile();
  }
  kob::AuthorizationProfile GetAuthorizationProfileById(const std::int32_t&) override {
    return called("GetAuthorizationProfileById"), kob::AuthorizationProfile();
  }
  bool SetAuthorizationProfileStatus(const std::int32_t&, const bool&) override {
    return called("SetAuthorizationProfileStatus"), true;
  }
  bool SetBranchAuthorization(const std::int32_t&, const std::int32_t&) override {
    return called("SetBranchAuthorization"), true;
  }

  // CreateCategory and ConnectToCategory: keeps what arrived, then answers.
  kob::ICategoryVC* categoryCall(const char* method, const wchar_t* categoryName,
                                 const std::vector<kob::Identifier>& identifiers,
                                 kob::INotificationCallback* notificationCallback) {
    // Taking the callback into a SmartPtr adds this object's own reference, which keeps the stub
    // alive after the call.
    received = notificationCallback;
    lastText = categoryName;
    lastIdentifiers = identifiers;
    called(method);
    // Null unless a test has set category.
    return category;
  }

  std::wstring lastText;
  kob::UserAuthenticationToken lastToken;
  std::vector<kob::Identifier> lastIdentifiers;
  // What the enumerating methods answer.
  std::vector<kob::BranchInfo> branches;
  std::vector<kob::Revision> revisions;
  std::vector<kob::CategoryInfo> categories;
  std::vector<kob::AuthorizationProfile> profiles;
  // What the last CreateCategory or ConnectToCategory received; the test's
  // own reference keeps it alive after the call.
  Common::SmartPtr<kob::INotificationCallback> received;
  kob::ICategoryVC* category = nullptr;
};

// Serves the category interface with fixed answers: "pull-1", "pull-2" and "commit-1" as ids, and
// pulled or valueLog for the data reads.
class TestCategoryVC : public kob::CategoryVCSkeleton, public CallLog {
 public:
  kob::CategoryInfo GetCategoryInfo() override {
    return called("GetCategoryInfo"), kob::CategoryInfo();
  }
  std::wstring PreparePullChangeSet(const kob::BranchRange&, const bool&) override {
    return called("PreparePullChangeSet"), L"pull-1";
  }
  std::wstring PreparePullSnapshot(const kob::BranchRev&, const bool&, const bool&,
                                   const std::vector<kob::CategoryRevision>&) override {
    return called("PreparePullSnapshot"), L"pull-2";
  }
  kob::ChangeSet PullNextChanges(const wchar_t*) override {
    return called("PullNextChanges"), pulled;
  }
  std::wstring PrepareCommitChangeSet(const kob::BranchRev&, const kob::BranchRev&,
                                      const kob::CommitInfo&) override {
    return called("PrepareCommitChangeSet"), L"commit-1";
  }
  bool PushNextChanges(const wchar_t*, const kob::ChangeSet& changeSet) override {
    // Logs the call first, so a throwing hook leaves lastChangeSet as it was.
    called("PushNextChanges");
    lastChangeSet = changeSet;
    return true;
  }
  bool FinalizeCommit(const wchar_t* changeSetId,
                      kob::INotificationCallback* notificationCallback) override {
    // Stored before called() runs. A callback id of 0 arrives here as null.
    received = notificationCallback;
    lastText = changeSetId;
    called("FinalizeCommit");
    return true;
  }
  kob::IdentifierValues GetValueLog(const kob::Identifier&, const std::vector<std::int32_t>&,
                                    const kob::BranchRange&) override {
    return called("GetValueLog"), valueLog;
  }

  std::wstring lastText;
  kob::ChangeSet lastChangeSet;
  Common::SmartPtr<kob::INotificationCallback> received;
  // What PullNextChanges and GetValueLog answer.
  kob::ChangeSet pulled;
  kob::IdentifierValues valueLog;
};

// A client's callback object: returns its own version tag.
class TestNotificationCallback : public kob::NotificationCallbackSkeleton {
 public:
  std::wstring getVersion() override { return L"client-1.0"; }
  // Counts heartbeats, so a test can see how many arrived.
  void heartbeat() override { ++heartbeats; }
  void NewRevisionNotification(const wchar_t* category, const wchar_t* branch,
                               const kob::Revision& revision) override {
    lastCategory = category;
    lastBranch = branch;
    lastRevision = revision;
  }
  void CommitResult(const wchar_t* changeSetId, const kob::CommitResult& commitResult) override {
    lastChangeSetId = changeSetId;
    lastCommitResult = commitResult;
  }

  int heartbeats = 0;
  std::wstring lastCategory, lastBranch, lastChangeSetId;
  kob::Revision lastRevision;
  kob::CommitResult lastCommitResult;
};

}  // namespace kobtest

#endif  // KOBINTERFACE_TESTS_TESTIMPLS_H_
