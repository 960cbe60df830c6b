// Numbering the labels of one commit in an element space
// (SetIdentifier::AddLabelsToNS without membership rows), each pass in a
// transaction of its own: labels new to the database (inserted), labels
// another object of the element space numbered (as another service process
// does: looked up in the database, in portions), and labels this object
// knows already (its map answers, no statement). SQLite always; PostgreSQL
// and MariaDB when KOB_TEST_PG and KOB_TEST_MYSQL are set.
//
// Usage: kobdb_labels_bench [labels] [rounds] [batch]
//   (defaults 100000, 3, 1: DBMaxInserts; the best round of each pass is
//   printed)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "benchcheck.h"
#include "dbkit_test/servers.h"
#include "kobdb/setidentifier.h"

namespace {

using Clock = std::chrono::steady_clock;

int gLabels = 100000;
int gRounds = 3;
int gBatch = 1;

// Numbers `labels` through `space` in one transaction; seconds taken.
double Number(ApplicationDatabase& db, const std::shared_ptr<ApplicationDatabase>& shared,
              SetIdentifier& space, int revision, const std::vector<std::wstring>& labels) {
  std::vector<std::wstring> texts = labels;
  std::vector<int> temporary(labels.size()), map(labels.size() + 1, 0);
  for (std::size_t k = 0; k < labels.size(); ++k) temporary[k] = -static_cast<int>(k);
  int count = 0;
  const Clock::time_point start = Clock::now();
  Check(db, db.BeginTransaction(), "begin");
  space.BindDatabase(shared);
  Check(db, space.AddLabelsToNS(revision, texts, temporary, map, false, count), "labels");
  space.UnbindDatabase();
  Check(db, db.CommitTransaction(), "commit");
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void Run(const char* name, const std::shared_ptr<ApplicationDatabase>& shared) {
  ApplicationDatabase& db = *shared;
  Check(db, db.Connect(L""), "connect");
  Check(db, db.BeginTransaction(), "begin");
  Check(db, db.CreateRevisionSupportObjects(), "schema");
  Check(db, db.CommitTransaction(), "commit");
  kob::BranchInfo master;
  Check(db, db.GetBranchInfoById(2, master), "branch");
  kob::Revision added;
  Check(db, db.AddRevision(1, 2, master.head, L"bench", L"", added), "revision");
  const int revision = added.branchRev.rev;

  // `there` numbers, `here` finds: two objects of one element space.
  SetIdentifier there(L"Fruit", L"", false), here(L"Fruit", L"", false);
  there.BindDatabase(shared);
  Check(db, there.CreateNSDBTables(), "namespace table");
  Check(db, there.CreateDBTables(revision), "element space");
  there.UnbindDatabase();
  here.BindDatabase(shared);
  Check(db, here.FindDBTable(), "element space");
  here.UnbindDatabase();

  double best[3] = {1e30, 1e30, 1e30};
  for (int round = 0; round < gRounds; ++round) {
    std::vector<std::wstring> labels;
    for (int k = 0; k < gLabels; ++k)
      labels.push_back(L"r" + std::to_wstring(round) + L" label " + std::to_wstring(k));
    best[0] = std::min(best[0], Number(db, shared, there, revision, labels));
    best[1] = std::min(best[1], Number(db, shared, here, revision, labels));
    best[2] = std::min(best[2], Number(db, shared, here, revision, labels));
  }
  const char* passes[] = {"new", "numbered by another", "known to the map"};
  for (int p = 0; p < 3; ++p)
    std::printf("%-11s %-22s %12.0f %10.3f\n", name, passes[p], gLabels / best[p], best[p]);
  Check(db, db.DeleteApplicationDatabase(), "drop");
}

void RunServer(const char* name, int client) {
  const auto args = dbkit::test::serverFromEnv(client);
  if (!args) {
    std::printf("%-11s (not set: skipped)\n", name);
    return;
  }
  const std::string schema = dbkit::test::uniqueName("kobdb_labels_bench");
  Run(name, std::make_shared<ApplicationDatabase>(
                args->connectString, std::wstring(schema.begin(), schema.end()), args->user,
                args->password, client, L"text", 1, gBatch));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) gLabels = std::max(1, std::atoi(argv[1]));
  if (argc > 2) gRounds = std::max(1, std::atoi(argv[2]));
  if (argc > 3) gBatch = std::max(1, std::atoi(argv[3]));
  std::printf("%d labels of one element space in one transaction, best of %d rounds, %d per insert\n",
              gLabels, gRounds, gBatch);
  std::printf("%-11s %-22s %12s %10s\n", "database", "labels", "labels/s", "seconds");
  const std::string dir = "/tmp/" + dbkit::test::uniqueName("kobdb_labels_bench");
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/bench.zeltodb";
  Run("SQLite", std::make_shared<ApplicationDatabase>(std::wstring(path.begin(), path.end()),
                                                      L"bench", L"", L"", dbkit::SQLiteClient,
                                                      L"text", 1, gBatch));
  std::filesystem::remove_all(dir);
  RunServer("PostgreSQL", dbkit::PostgreSQLClient);
  RunServer("MariaDB", dbkit::MySQLClient);
  return 0;
}
