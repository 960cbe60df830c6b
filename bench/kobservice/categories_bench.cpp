// How a small category's pull and commit fare as the application database
// fills with other categories. A category "Small" (an element space of ten
// items and a parameter over it) is made first; then other categories,
// each with an element space of its own, a parameter over it and a shared
// one, a text parameter and a scalar (eight definition rows, as the
// categories of a real model average), are added up to each of the counts
// asked for. At each count, rounds of: a snapshot pull of Small at the
// master's head (PreparePullSnapshot to the final PullNextChanges) and a
// commit of one value in Small (PrepareCommitChangeSet to its
// CommitResult); the median and the slowest of each, and how long a
// creation of another category took on average since the last count. The
// machine's load average is printed before and after. On SQLite, and on
// PostgreSQL and MariaDB when KOB_TEST_PG and KOB_TEST_MYSQL name servers.
//
// On MariaDB, where the tables a category creation makes no longer carry a
// foreign key to rev, the database at the largest count is then made as an
// earlier build left it: each data and namespace table gets that foreign
// key back. The commit is timed so; then the database is opened as the
// service opens it (which drops such foreign keys for a second) and dropped
// further a second at a time, a second apart, as the service's sweeps do
// while it keeps the database open, each try's time and what it left
// printed; and the commit is timed again.
//
//   kobservice_categories_bench [rounds, default 5] [counts..., default 10 100 1000]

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

int gRounds = 5;
std::vector<int> gCounts = {10, 100, 1000};
constexpr int kMaster = 2;
constexpr int kItems = 10;

using kobbench::Domain;
using kobbench::RootSet;
using kobbench::Since;

kob::Identifier Parameter(const std::wstring& name, const std::wstring& datatype,
                          std::vector<kob::SetDomain> indices) {
  kob::Identifier parameter;
  parameter.name = name;
  parameter.datatype = datatype;
  parameter.indices = std::move(indices);
  return parameter;
}

std::vector<kob::Identifier> SmallCategory() {
  return {RootSet(L"Items"), Parameter(L"Level", L"double", {Domain(L"i", L"Items")})};
}

std::vector<kob::Identifier> OtherCategory(int k) {
  const std::wstring n = std::to_wstring(k);
  const std::wstring space = L"Space" + n;
  return {RootSet(space),
          Parameter(L"Amount" + n, L"double", {Domain(L"s", space), Domain(L"r", L"Region")}),
          Parameter(L"Note" + n, L"string", {Domain(L"s", space)}),
          Parameter(L"Rate" + n, L"double", {})};
}

int Head(kob::IApplicationDB& db) { return db.GetBranchById(kMaster).head; }

// A snapshot of the category at the master's head, pulled whole; the count
// of values it held.
std::size_t PullSnapshot(kob::IApplicationDB& db, kob::ICategoryVC& category) {
  kob::BranchRev at;
  at.branch = kMaster;
  at.rev = Head(db);
  const std::wstring id = category.PreparePullSnapshot(at, false, false, {});
  std::size_t values = 0;
  for (;;) {
    const kob::ChangeSet set = category.PullNextChanges(id.c_str());
    for (const kob::IdentifierValues& identifier : set.values)
      values += identifier.doubleValues.size();
    if (set.final) return values;
  }
}

// Commits `set` on the master's head and waits for its result, which must
// be a success.
void Commit(kobbench::CallbackClient& client, kob::ICategoryVC& category, kob::ChangeSet set,
            std::size_t& results) {
  kob::BranchRev base;
  base.branch = kMaster;
  base.rev = Head(*client.db);
  const std::wstring id = category.PrepareCommitChangeSet(base, kob::BranchRev(), {});
  set.seqNo = 0;
  set.final = true;
  category.PushNextChanges(id.c_str(), set);
  category.FinalizeCommit(id.c_str(), client.callback.get());
  const kob::CommitResult result = client.callback->Await(++results);
  if (result.errorCode != 0)
    throw std::runtime_error("a commit failed: " + std::to_string(result.errorCode));
}

kob::ChangeSet Values(const kob::Identifier& level, const std::vector<int>& tuples, double value) {
  kob::ChangeSet set;
  kob::IdentifierValues& values = set.values.emplace_back();
  values.id = level;
  values.tuples = tuples;
  values.doubleValues.assign(tuples.size(), value);
  return set;
}

struct Times {
  double median = 0, slowest = 0;
};

Times Summary(std::vector<double> seconds) {
  std::sort(seconds.begin(), seconds.end());
  return {seconds[seconds.size() / 2], seconds.back()};
}

// Rounds of a commit of one value of Small's parameter, on the items in
// turn.
Times CommitRounds(kobbench::CallbackClient& client, kob::ICategoryVC& category,
                   const kob::Identifier& level, const std::vector<int>& items, double& value,
                   std::size_t& results) {
  std::vector<double> commits;
  for (int round = 0; round < gRounds; ++round) {
    const Clock::time_point start = Clock::now();
    Commit(client, category, Values(level, {items[round % kItems]}, value++), results);
    commits.push_back(Since(start));
  }
  return Summary(commits);
}

// Runs `statement` on the direct connection: the first column of its last
// row, as a number (0 without one).
long Scalar(ApplicationDatabase& db, const std::wstring& statement) {
  db.SetCommandText(statement);
  dbkit::Command& command = *db.GetCommand();
  command.execute();
  long last = 0;
  while (command.fetchNext()) last = command.field(1).asInt();
  return last;
}

// The MariaDB database at the largest count as an earlier build left it,
// and the openings that drop its foreign keys to rev (see the top).
void EarlierBuild(kobbench::BenchService& service, kobbench::CallbackClient& client,
                  kob::ICategoryVC& category, const kob::Identifier& level,
                  const std::vector<int>& items, double& value, std::size_t& results) {
  const std::unique_ptr<ApplicationDatabase> db = kobbench::Direct(service.Config(),
                                                                   service.Name());
  const std::wstring schema = L"'" + service.Name() + L"'";
  const std::wstring made = L" from information_schema.tables where table_schema = " + schema +
                            L" and (table_name like 'data\\_%' or table_name like 'ns\\_%')";
  const std::wstring referencing =
      L"select count(*) from information_schema.referential_constraints where "
      L"constraint_schema = " + schema +
      L" and referenced_table_name = 'rev' and (table_name like 'data\\_%' or table_name like "
      L"'ns\\_%')";
  std::vector<std::wstring> tables;
  db->SetCommandText(L"select table_name" + made);
  db->GetCommand()->execute();
  while (db->GetCommand()->fetchNext()) tables.push_back(db->GetCommand()->field(1).asText());
  // Without checks the key is added in place, as the table's definition.
  Scalar(*db, L"set foreign_key_checks = 0");
  for (const std::wstring& table : tables)
    Scalar(*db, L"alter table " + db->QualifiedTableName(table) +
                 L" add foreign key (revid) references " + db->QualifiedTableName(L"rev") +
                 L"(id)");
  Scalar(*db, L"set foreign_key_checks = 1");
  const long before = Scalar(*db, referencing);
  Times commit = CommitRounds(client, category, level, items, value, results);
  std::printf("%-12s an earlier build's database: %ld foreign keys to rev; commit %.4f, slowest "
              "%.4f\n",
              "MariaDB", before, commit.median, commit.slowest);
  // An opening, then the service's later tries, a sweep period apart, until
  // none is left.
  const std::unique_ptr<ApplicationDatabase> opened =
      kobbench::Direct(service.Config(), service.Name());
  const Clock::time_point begun = Clock::now();
  for (int attempt = 0; attempt <= 1000; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::seconds(1));
    const Clock::time_point start = Clock::now();
    std::size_t left = 0;
    if (attempt == 0) {
      if (!opened->VerifyRevisionSupportObjects()) throw std::runtime_error("the opening failed");
      left = opened->RevisionReferencesLeft();
    } else {
      left = opened->DropRevisionReferences(false);
    }
    std::printf("%-12s %s %d: %.3f s, %zu foreign keys to rev left\n", "MariaDB",
                attempt == 0 ? "opening" : "later try", attempt, Since(start), left);
    std::fflush(stdout);
    if (left == 0) break;
  }
  std::printf("%-12s every foreign key to rev dropped %.1f s after the opening began (%ld left)\n",
              "MariaDB", Since(begun), Scalar(*db, referencing));
  commit = CommitRounds(client, category, level, items, value, results);
  std::printf("%-12s once they are dropped: commit %.4f, slowest %.4f\n", "MariaDB", commit.median,
              commit.slowest);
}

void Run(const char* label, const std::string& keys) {
  kobbench::BenchService service(keys);
  kobbench::CallbackClient client(service.Port(), service.Name(), 600000);
  const std::vector<kob::Identifier> small = SmallCategory();
  Common::SmartPtr<kob::ICategoryVC> category(
      client.db->CreateCategory(L"Small", small, nullptr));
  std::size_t results = 0;
  std::vector<int> temporary;
  kob::ChangeSet first = Values(small[1], {}, 0);
  kob::ElementValues& items = first.elements.emplace_back();
  items.elementSpace = L"Items";
  for (int k = 0; k < kItems; ++k) {
    temporary.push_back(-(k + 1));
    items.elementLabels.push_back(L"item " + std::to_wstring(k));
  }
  items.elementNumbers = temporary;
  first.values[0].tuples = temporary;
  first.values[0].doubleValues.assign(kItems, 0);
  Commit(client, *category, first, results);
  // The items' numbers, from a pull of the labels.
  const std::vector<int> numbers = kobbench::ElementNumbers(*client.db, *category, kMaster);
  if (numbers.size() != kItems) throw std::runtime_error("the items were not all labelled");

  int made = 0;
  double value = 1;
  for (const int count : gCounts) {
    const Clock::time_point creating = Clock::now();
    const int before = made;
    for (; made < count; ++made)
      Common::SmartPtr<kob::ICategoryVC>(
          client.db->CreateCategory((L"Other" + std::to_wstring(made)).c_str(),
                                    OtherCategory(made), nullptr));
    const double perCreation = made > before ? Since(creating) / (made - before) : 0;
    std::vector<double> pulls;
    for (int round = 0; round < gRounds; ++round) {
      const Clock::time_point start = Clock::now();
      if (PullSnapshot(*client.db, *category) != kItems)
        throw std::runtime_error("a pull did not hold every value");
      pulls.push_back(Since(start));
    }
    const Times pull = Summary(pulls);
    const Times commit = CommitRounds(client, *category, small[1], numbers, value, results);
    std::printf("%-12s %10d %10.4f %10.4f %10.4f %10.4f %12.4f\n", label, count, pull.median,
                pull.slowest, commit.median, commit.slowest, perCreation);
    std::fflush(stdout);
  }
  if (service.Config().client == KOBConfig::kMySQL)
    EarlierBuild(service, client, *category, small[1], numbers, value, results);
}

}  // namespace

int main(int argc, char** argv) {
  kobbench::QuietLogging();
  if (argc > 1) gRounds = std::max(1, std::atoi(argv[1]));
  if (argc > 2) {
    gCounts.clear();
    for (int k = 2; k < argc; ++k) gCounts.push_back(std::max(0, std::atoi(argv[k])));
    std::sort(gCounts.begin(), gCounts.end());
  }
  kobbench::PrintLoad("before");
  std::printf(
      "A small category's snapshot pull and one-value commit (s), median and slowest of %d\n"
      "rounds, beside N other categories; and a creation of another category (s, mean)\n",
      gRounds);
  std::printf("%-12s %10s %10s %10s %10s %10s %12s\n", "Database", "categories", "pull", "slowest",
              "commit", "slowest", "creation");
  if (kobbench::RunOnThreeDatabases("kobservice_categories_bench", Run) != 0) return 1;
  kobbench::PrintLoad("after");
  return 0;
}
