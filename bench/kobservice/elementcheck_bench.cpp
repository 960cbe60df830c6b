// How long FinalizeCommit takes to answer a commit that updates many
// existing elements: before it answers, the service checks that every real
// element number the values name is an element of the commit base's branch.
// A category with one element space "Items" and a parameter of doubles over
// it; one commit labels N items and gives each a value; then, round after
// round, a commit gives every one of the N items (by its real number) a new
// value, and the time from FinalizeCommit's call to its answer is taken.
// Each round waits for its commit to be written before the next begins; the
// first update comes before the database has gathered statistics on the new
// rows, as a client's update right after a large labelling does. Last, one
// commit labels N new items and gives values to them (by their temporary
// numbers) and to the N existing ones (by their real numbers) in the one
// identifier: the check that no tuple is written twice then reads the
// labels of the existing ones. The machine's load average is printed before
// and after. On SQLite, and on
// PostgreSQL and MariaDB when KOB_TEST_PG and KOB_TEST_MYSQL name servers.
//
//   kobservice_elementcheck_bench [elements, default 280000] [rounds, default 3]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "benchsupport.h"

namespace {

using Clock = std::chrono::steady_clock;

int gElements = 280000;
int gRounds = 3;
constexpr std::size_t kChangeSetValues = 100000;
constexpr int kMaster = 2;

kob::SetDomain Items() {
  kob::SetDomain domain;
  domain.name = L"Items";
  domain.elementSpace = L"Items";
  return domain;
}

std::vector<kob::Identifier> Declare() {
  kob::Identifier set;
  set.name = L"Items";
  set.indices = {Items()};
  set.datatype = L"integer";
  set.isRootSet = true;
  kob::Identifier level;
  level.name = L"Level";
  level.indices = {Items()};
  level.indices[0].name = L"i";
  level.datatype = L"double";
  return {set, level};
}

// The values of Level for `numbers` (real or temporary), in change sets of
// kChangeSetValues values, numbered from 0, the last one final; `labels`
// (with the first of `numbers` as their temporary numbers) go in the first.
std::vector<kob::ChangeSet> Changes(const kob::Identifier& level, const std::vector<int>& numbers,
                                    double value, const std::vector<std::wstring>& labels = {}) {
  std::vector<kob::ChangeSet> sets;
  for (std::size_t first = 0; first < numbers.size() || sets.empty(); first += kChangeSetValues) {
    kob::ChangeSet& set = sets.emplace_back();
    set.seqNo = static_cast<int>(sets.size() - 1);
    kob::IdentifierValues& values = set.values.emplace_back();
    values.id = level;
    const std::size_t end = std::min(numbers.size(), first + kChangeSetValues);
    values.tuples.assign(numbers.begin() + static_cast<std::ptrdiff_t>(first),
                         numbers.begin() + static_cast<std::ptrdiff_t>(end));
    values.doubleValues.assign(end - first, value);
  }
  if (!labels.empty()) {
    kob::ElementValues& elements = sets[0].elements.emplace_back();
    elements.elementSpace = L"Items";
    elements.elementLabels = labels;
    elements.elementNumbers.assign(numbers.begin(),
                                   numbers.begin() + static_cast<std::ptrdiff_t>(labels.size()));
  }
  sets.back().final = true;
  return sets;
}

int Head(kob::IApplicationDB& db) { return db.GetBranchById(kMaster).head; }

// Commits `sets` on the master's head with no callback; the seconds
// FinalizeCommit took to answer. Returns once the commit is written.
double CommitAndTime(kob::IApplicationDB& db, kob::ICategoryVC& category,
                     const std::vector<kob::ChangeSet>& sets) {
  kob::BranchRev base;
  base.branch = kMaster;
  base.rev = Head(db);
  const std::wstring id = category.PrepareCommitChangeSet(base, kob::BranchRev(), {});
  for (const kob::ChangeSet& set : sets) category.PushNextChanges(id.c_str(), set);
  const Clock::time_point start = Clock::now();
  category.FinalizeCommit(id.c_str(), nullptr);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const Clock::time_point deadline = Clock::now() + std::chrono::minutes(10);
  while (Head(db) == base.rev) {
    if (Clock::now() > deadline) throw std::runtime_error("the commit was not written");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return seconds;
}

void Run(const char* label, const std::string& keys) {
  kobbench::BenchService service(keys);
  kobbench::Client client(service.Port(), service.Name(), 600000);
  const std::vector<kob::Identifier> declared = Declare();
  Common::SmartPtr<kob::ICategoryVC> category(
      client.db->CreateCategory(L"check", declared, nullptr));
  std::vector<int> temporary;
  std::vector<std::wstring> labels;
  for (int k = 0; k < gElements; ++k) {
    temporary.push_back(-(k + 1));
    labels.push_back(L"item " + std::to_wstring(k));
  }
  const double labelled =
      CommitAndTime(*client.db, *category, Changes(declared[1], temporary, 0, labels));
  const std::vector<int> numbers = kobbench::ElementNumbers(*client.db, *category, kMaster);
  if (numbers.size() != static_cast<std::size_t>(gElements))
    throw std::runtime_error("the items were not all labelled");
  std::vector<double> times;
  for (int round = 1; round <= gRounds; ++round)
    times.push_back(CommitAndTime(*client.db, *category, Changes(declared[1], numbers, round)));
  std::vector<std::wstring> fresh;
  for (int k = 0; k < gElements; ++k) fresh.push_back(L"new item " + std::to_wstring(k));
  std::vector<int> both = temporary;
  both.insert(both.end(), numbers.begin(), numbers.end());
  const double mixed =
      CommitAndTime(*client.db, *category, Changes(declared[1], both, gRounds + 1, fresh));
  std::printf("%-12s %10d %10.3f", label, gElements, labelled);
  for (const double t : times) std::printf(" %8.3f", t);
  std::printf(" %8.3f %8.3f\n", *std::max_element(times.begin(), times.end()), mixed);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  kobbench::QuietLogging();
  if (argc > 1) gElements = std::max(1, std::atoi(argv[1]));
  if (argc > 2) gRounds = std::max(1, std::atoi(argv[2]));
  kobbench::PrintLoad("before");
  std::printf(
      "FinalizeCommit's answer (s): of the commit labelling the elements, of each\n"
      "update of all of them by their numbers, the slowest update, and of the commit\n"
      "labelling as many new ones beside an update of all the existing ones\n");
  std::printf("%-12s %10s %10s %s\n", "Database", "elements", "labelling",
              "updates... slowest mixed");
  if (kobbench::RunOnThreeDatabases("kobservice_elementcheck_bench", Run) != 0) return 1;
  kobbench::PrintLoad("after");
  return 0;
}
