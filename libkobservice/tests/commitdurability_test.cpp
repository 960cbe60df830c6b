// Commits survive the service's death: the service, in a process of its
// own, is killed (SIGKILL) while a client streams commits to it; started
// again on the same database, it holds every revision whose CommitResult
// reported success, each complete, and no revision of the category is
// partial. On SQLite and PostgreSQL. And a stop that gives up its wait for a
// commit still being written ends the process at once, on every database.

#include <sys/wait.h>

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

// kobservice_commitserver on a test service's directory; `more` follows on
// its command line.
class ServerProcess : public ServiceProcess {
 public:
  explicit ServerProcess(const std::string& directory, const std::vector<std::string>& more = {})
      : ServiceProcess(KOBSERVICE_COMMITSERVER, directory, more) {}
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

using StopDuringACommit = ServiceTest;

// How a process ended, for a failure message.
std::string Ending(int status) {
  if (status == -1) return "still running (killed)";
  if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// The service process is stopped while its commit thread writes a commit
// of many change sets, which takes far longer than the 200 ms its stop
// waits for it: the commit thread still runs when the wait gives up. The
// process ends with 0 soon after, and nothing it leaves running meets its
// static destruction (a use of what that freed is reported by the address
// sanitizer, which then ends the process with 1, or hangs it).
// Started again, the service holds either no new revision or the whole
// commit: the database rolled back what the ended process had written.
TEST_P(StopDuringACommit, EndsWithZeroWithoutWaitingForItAndLeavesNoPartialRevision) {
  // Many small change sets: the commit thread logs (or asks whether to)
  // between any two of them.
  constexpr int kChangeSets = 4000;
  TestService service(GetParam());
  const std::wstring name = service.Name(L"stopped");
  int base = 0;
  {
    ServerProcess server(service.Directory(), {"200"});
    ASSERT_GT(server.Port(), 0);
    CategoryClient client(server.Port());
    Common::SmartPtr<kob::IApplicationDB> db = client.Open(name);
    Common::SmartPtr<kob::ICategoryVC> category(
        db->CreateCategory(L"plan", Identifiers(), client.Callback()));
    base = db->GetBranchById(kMaster).head;
    const std::wstring id = category->PrepareCommitChangeSet(At(kMaster, base), At(0, 0), {});
    for (int k = 0; k < kChangeSets; ++k) {
      // Each label of the commit with a temporary number of its own.
      kob::ChangeSet changes = Changes(k);
      changes.elements[0].elementNumbers = {-1 - k};
      for (std::size_t t = 0; t < changes.values[0].tuples.size(); t += 2)
        changes.values[0].tuples[t] = -1 - k;
      changes.seqNo = k;
      changes.final = k == kChangeSets - 1;
      ASSERT_TRUE(category->PushNextChanges(id.c_str(), changes));
    }
    ASSERT_TRUE(category->FinalizeCommit(id.c_str(), client.Callback()));
    const int status = server.Stop(std::chrono::seconds(60));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Ending(status);
  }

  ServerProcess again(service.Directory());
  ASSERT_GT(again.Port(), 0);
  KobClient client(again.Port());
  Common::SmartPtr<kob::IApplicationDB> db = client.Open(name);
  const int head = db->GetBranchById(kMaster).head;
  ASSERT_TRUE(head == base || head == base + 1) << "base " << base << ", head " << head;
  for (const kob::Revision& revision : db->GetRevisions(kMaster, base + 1, head)) {
    for (const kob::IdentifierChange& change : revision.changes) {
      if (change.name == L"Demand") {
        EXPECT_EQ(change.card, kChangeSets * kValues);
      }
      if (change.name == L"Regions") {
        EXPECT_EQ(change.card, kChangeSets);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Databases, StopDuringACommit,
                         ::testing::Values(Backend::SQLite, Backend::PostgreSQL, Backend::MySQL),
                         BackendParamName);

}  // namespace
}  // namespace kobservicetest
