// Commits survive the service's death: the service, in a process of its
// own, is killed (SIGKILL) while a client streams commits to it; started
// again on the same database, it holds every revision whose CommitResult
// reported success, each complete, and no revision of the category is
// partial. On SQLite and PostgreSQL.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "categoryclient.h"
#include "childprogram.h"
#include "kobclient.h"
#include "testing/eventually.h"
#include "testservice.h"

namespace kobservicetest {
namespace {

using CommitDurability = ServiceTest;

constexpr int kMaster = 2;
constexpr int kValues = 40;  // per commit

// kobservice_commitserver on a test service's directory.
class ServerProcess : public ServiceProcess {
 public:
  explicit ServerProcess(const std::string& directory)
      : ServiceProcess(KOBSERVICE_COMMITSERVER, directory) {}
};

std::vector<kob::Identifier> Identifiers() {
  return {Set(L"Regions"),
          Indexed(L"Demand", {Domain(L"Region", L"Regions"), Domain(L"Year", L"Years", true)},
                  L"double")};
}

// One commit: a new label and kValues values over it.
kob::ChangeSet Changes(int k) {
  kob::ChangeSet changes;
  changes.final = true;
  kob::ElementValues label;
  label.elementSpace = L"Regions";
  label.elementLabels = {L"r" + std::to_wstring(k)};
  label.elementNumbers = {-1};
  changes.elements.push_back(label);
  kob::IdentifierValues values;
  values.id = Identifiers()[1];
  for (int year = 0; year < kValues; ++year) {
    values.tuples.push_back(-1);
    values.tuples.push_back(year);
    values.doubleValues.push_back(k + year / 100.0);
  }
  changes.values.push_back(values);
  return changes;
}

TEST_P(CommitDurability, KilledDuringAStreamOfCommitsLosesNoReportedRevision) {
  TestService service(GetParam());
  const std::wstring name = service.Name(L"durable");
  std::vector<int> reported;  // revisions whose CommitResult said success
  int base = 0;
  {
    ServerProcess server(service.Directory());
    ASSERT_GT(server.Port(), 0);
    CategoryClient client(server.Port());
    Common::SmartPtr<kob::IApplicationDB> db = client.Open(name);
    Common::SmartPtr<kob::ICategoryVC> category(
        db->CreateCategory(L"plan", Identifiers(), client.Callback()));
    base = db->GetBranchById(kMaster).head;

    std::mutex mutex;
    std::atomic<bool> stop{false};
    std::thread stream([&] {
      int head = base;
      for (int k = 0; !stop; ++k) {
        try {
          const std::wstring id = category->PrepareCommitChangeSet(At(kMaster, head), At(0, 0), {});
          category->PushNextChanges(id.c_str(), Changes(k));
          category->FinalizeCommit(id.c_str(), client.Callback());
          const std::vector<CommitOutcome> results = client.Recorder().AwaitCommitResults(
              static_cast<std::size_t>(k) + 1, std::chrono::seconds(10));
          if (results.size() <= static_cast<std::size_t>(k) || results[k].code != 0) return;
          head = results[k].revision;
          std::lock_guard<std::mutex> lock(mutex);
          reported.push_back(head);
        } catch (const std::exception&) {
          return;
        }
      }
    });
    // Kill while commits are under way.
    kobtest::eventually(
        [&] {
          std::lock_guard<std::mutex> lock(mutex);
          return reported.size() >= 5;
        },
        std::chrono::seconds(30));
    server.Kill();
    stop = true;
    stream.join();
  }
  ASSERT_GE(reported.size(), 5u);

  ServerProcess again(service.Directory());
  ASSERT_GT(again.Port(), 0);
  CategoryClient client(again.Port());
  Common::SmartPtr<kob::IApplicationDB> db = client.Open(name);
  Common::SmartPtr<kob::ICategoryVC> category(
      db->ConnectToCategory(L"plan", Identifiers(), client.Callback()));
  const int head = db->GetBranchById(kMaster).head;
  std::vector<int> present;
  for (const kob::Revision& revision : db->GetRevisions(kMaster, base + 1, head)) {
    present.push_back(revision.branchRev.rev);
    // Complete: the label and every value, counted and stored.
    int demand = -1, regions = -1;
    for (const kob::IdentifierChange& change : revision.changes) {
      if (change.name == L"Demand") demand = change.card;
      if (change.name == L"Regions") regions = change.card;
    }
    EXPECT_EQ(demand, kValues) << "revision " << revision.branchRev.rev;
    EXPECT_EQ(regions, 1) << "revision " << revision.branchRev.rev;
    const std::wstring pull = category->PreparePullChangeSet(
        Range(kMaster, revision.branchRev.rev, revision.branchRev.rev), false);
    const kob::ChangeSet changes = category->PullNextChanges(pull.c_str());
    std::size_t values = 0, labels = 0;
    for (const kob::IdentifierValues& v : changes.values)
      if (v.id.name == L"Demand") values += v.doubleValues.size();
    for (const kob::ElementValues& e : changes.elements) labels += e.elementLabels.size();
    EXPECT_EQ(values, static_cast<std::size_t>(kValues)) << "revision " << revision.branchRev.rev;
    EXPECT_EQ(labels, 1u) << "revision " << revision.branchRev.rev;
  }
  for (const int revision : reported)
    EXPECT_NE(std::find(present.begin(), present.end(), revision), present.end())
        << "revision " << revision;
}

INSTANTIATE_TEST_SUITE_P(Databases, CommitDurability,
                         ::testing::Values(Backend::SQLite, Backend::PostgreSQL), BackendParamName);

}  // namespace
}  // namespace kobservicetest
