// What the look whether the application database is still the creation a
// category connection was opened on costs a small commit and a small pull:
// the read of the creation stamp in kvtable (on MariaDB with the state of
// the deletion lock), which opens every commit's transaction, and which a
// pull makes before it reads, before each of its queries and after each
// change set. A category of ten items and one parameter over them; ROUNDS
// rounds of a commit of one value, timed from PrepareCommitChangeSet to its
// CommitResult and from FinalizeCommit to it (the commit thread's share), a
// snapshot pull of the category (PreparePullSnapshot to the final change
// set), and ten reads of the stamp on a direct connection, each first in a
// transaction at the commit's isolation, as the commit reads it; taking
// turns round by round, so that a change of the machine's load falls on
// each alike. Median, 90th and 99th percentile in milliseconds, and the
// load before and after. On SQLite, and on the servers KOB_TEST_PG and
// KOB_TEST_MYSQL name.
//
//   kobservice_creationcheck_bench [rounds, default 1000]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "benchsupport.h"

namespace {

using Clock = std::chrono::steady_clock;

int gRounds = 1000;
constexpr int kMaster = 2;
constexpr int kItems = 10;
constexpr int kReadsPerCommit = 10;

struct Percentiles {
  double median = 0, p90 = 0, p99 = 0;
};

// In milliseconds.
Percentiles Of(std::vector<double> seconds) {
  std::sort(seconds.begin(), seconds.end());
  const auto at = [&](double q) {
    return 1000 *
           seconds[std::min(seconds.size() - 1, static_cast<std::size_t>(q * seconds.size()))];
  };
  return {at(0.5), at(0.9), at(0.99)};
}

void Print(const char* label, const char* what, const Percentiles& p) {
  std::printf("%-12s %-34s %9.3f %9.3f %9.3f\n", label, what, p.median, p.p90, p.p99);
}

std::vector<kob::Identifier> Small() {
  kob::Identifier level;
  level.name = L"Level";
  level.datatype = L"double";
  level.indices = {kobbench::Domain(L"i", L"Items")};
  return {kobbench::RootSet(L"Items"), level};
}

int Head(kob::IApplicationDB& db) { return db.GetBranchById(kMaster).head; }

void Run(const char* label, const std::string& keys) {
  kobbench::BenchService service(keys);
  kobbench::CallbackClient client(service.Port(), service.Name(), 600000);
  const std::vector<kob::Identifier> small = Small();
  Common::SmartPtr<kob::ICategoryVC> category(client.db->CreateCategory(L"Small", small, nullptr));
  std::size_t results = 0;
  // One commit: `set` on the master's head; the seconds from its prepare
  // and from its finalisation to its result, which must be a success.
  const auto commit = [&](kob::ChangeSet set, double& whole, double& thread) {
    const Clock::time_point start = Clock::now();
    kob::BranchRev base;
    base.branch = kMaster;
    base.rev = Head(*client.db);
    const std::wstring id = category->PrepareCommitChangeSet(base, kob::BranchRev(), {});
    set.final = true;
    category->PushNextChanges(id.c_str(), set);
    const Clock::time_point finalised = Clock::now();
    category->FinalizeCommit(id.c_str(), client.callback.get());
    const kob::CommitResult result = client.callback->Await(++results);
    if (result.errorCode != 0)
      throw std::runtime_error("a commit failed: " + std::to_string(result.errorCode));
    whole = kobbench::Since(start);
    thread = kobbench::Since(finalised);
  };

  kob::ChangeSet first;
  kob::ElementValues& items = first.elements.emplace_back();
  items.elementSpace = L"Items";
  kob::IdentifierValues& values = first.values.emplace_back();
  values.id = small[1];
  for (int k = 0; k < kItems; ++k) {
    items.elementLabels.push_back(L"item " + std::to_wstring(k));
    items.elementNumbers.push_back(-(k + 1));
    values.tuples.push_back(-(k + 1));
    values.doubleValues.push_back(0);
  }
  double whole = 0, thread = 0;
  commit(first, whole, thread);
  // Item numbers from a pull of the labels.
  const std::vector<int> numbers = kobbench::ElementNumbers(*client.db, *category, kMaster);
  if (numbers.size() != kItems) throw std::runtime_error("the items were not all labelled");

  const std::unique_ptr<ApplicationDatabase> direct =
      kobbench::Direct(service.Config(), service.Name());
  std::wstring stamp;
  if (!direct->ReadCreationStamp(stamp)) throw std::runtime_error("no creation stamp");
  // A snapshot pull of the category at the master's head; its seconds.
  const auto pull = [&] {
    const Clock::time_point start = Clock::now();
    kob::BranchRev at;
    at.branch = kMaster;
    at.rev = Head(*client.db);
    const std::wstring id = category->PreparePullSnapshot(at, false, false, {});
    std::size_t pulled = 0;
    for (bool final = false; !final;) {
      const kob::ChangeSet set = category->PullNextChanges(id.c_str());
      for (const kob::IdentifierValues& identifier : set.values)
        pulled += identifier.doubleValues.size();
      final = set.final;
    }
    if (pulled != kItems) throw std::runtime_error("a pull did not hold every value");
    return kobbench::Since(start);
  };
  std::vector<double> wholes, threads, pulls, reads;
  for (int round = 0; round < gRounds; ++round) {
    kob::ChangeSet one;
    kob::IdentifierValues& value = one.values.emplace_back();
    value.id = small[1];
    value.tuples = {numbers[round % kItems]};
    value.doubleValues = {round + 1.0};
    commit(one, whole, thread);
    wholes.push_back(whole);
    threads.push_back(thread);
    pulls.push_back(pull());
    for (int k = 0; k < kReadsPerCommit; ++k) {
      if (!direct->BeginTransaction(ApplicationDatabaseTemplate::Isolation::kRowLocks))
        throw std::runtime_error("no transaction");
      const Clock::time_point start = Clock::now();
      const int stands = direct->CreationStands(stamp);
      reads.push_back(kobbench::Since(start));
      direct->RollbackTransaction();
      if (stands != 1) throw std::runtime_error("the creation does not stand");
    }
  }
  Print(label, "commit, prepare to result", Of(wholes));
  Print(label, "commit, finalisation to result", Of(threads));
  Print(label, "snapshot pull", Of(pulls));
  Print(label, "the read of the creation stamp", Of(reads));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  kobbench::QuietLogging();
  if (argc > 1) gRounds = std::max(1, std::atoi(argv[1]));
  kobbench::PrintLoad("before");
  std::printf(
      "A commit of one value, a snapshot pull, and the read of the creation stamp\n"
      "(ms; %d of each, %d reads), median, p90 and p99\n",
      gRounds, gRounds * kReadsPerCommit);
  std::printf("%-12s %-34s %9s %9s %9s\n", "Database", "", "median", "p90", "p99");
  if (kobbench::RunOnThreeDatabases("kobservice_creationcheck_bench", Run) != 0) return 1;
  kobbench::PrintLoad("after");
  return 0;
}
