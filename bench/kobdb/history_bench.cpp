// Time to list a branch's revisions and to compute the revisions a deep
// branch sees, over a history of 1 000 and of 10 000 revisions on 100
// branches. SQLite always; PostgreSQL when KOB_TEST_PG is set.
//
// The history: branches are made one after another, each from the latest
// revision of the branch made before it (so the last one is 100 branches
// deep), and commits go round-robin to every branch made so far, so the ids
// of all branches interleave as they do in use. Every commit changes two
// identifiers (two rows of revdatamap).
//
// Usage: kobdb_history_bench [rounds]   (best and median of the rounds)
#include <unistd.h>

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
#include "kobdb/applicationdatabase.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBranches = 100;
int gRounds = 20;

std::wstring W(const std::string& s) { return std::wstring(s.begin(), s.end()); }

void check(ApplicationDatabase& db, int result, const char* what) {
  if (result) return;
  Die(std::string(what) + ": " + Narrow(db.getErrorMessage()));
}

struct History {
  int master = 2;
  int deep = 0;  // the last branch of the chain
  int revisions = 0;
};

// Builds a history of `total` rows of rev (the two initial head rows
// included) in one transaction.
History Build(ApplicationDatabase& db, int total) {
  check(db, db.BeginTransaction(), "begin");
  check(db, db.CreateRevisionSupportObjects(), "schema");
  check(db, db.CommitTransaction(), "commit");

  check(db, db.BeginTransaction(), "begin");
  dbkit::Command counts(db.GetConnection(),
                        L"insert into " + db.QualifiedTableName(L"revdatamap") +
                            L" (revid, identifier, card, elementset) values (:1, :2, :3, 0)");
  counts.prepare();

  std::vector<int> branches{2};
  std::vector<int> heads{2};
  const int added = total - 2;
  const int step = std::max(1, added / (kBranches + 1));
  for (int i = 1; i <= added; ++i) {
    if (i % step == 0 && static_cast<int>(branches.size()) <= kBranches) {
      kob::BranchInfo info;
      check(db,
            db.CreateBranch(heads.back(), L"b" + std::to_wstring(branches.size()), L"bench", L"",
                            info),
            "create branch");
      branches.push_back(info.id);
      heads.push_back(info.id);
      continue;
    }
    const std::size_t k = static_cast<std::size_t>(i) % branches.size();
    kob::Revision revision;
    check(db, db.AddRevision(1, branches[k], heads[k], L"bench", L"commit", revision),
          "add revision");
    heads[k] = revision.branchRev.rev;
    for (int n = 0; n < 2; ++n) {
      counts.param(1).setInt(revision.branchRev.rev);
      counts.param(2).setText(L"id" + std::to_wstring((i + n * 7) % 50));
      counts.param(3).setInt(1 + i % 5);
      counts.execute();
    }
  }
  check(db, db.CommitTransaction(), "commit");
  History history;
  history.deep = branches.back();
  history.revisions = total;
  return history;
}

struct Timing {
  double best = 0, median = 0;  // milliseconds
  std::size_t rows = 0;
};

Timing Measure(const std::function<std::size_t()>& query) {
  std::vector<double> ms;
  std::size_t rows = 0;
  query();  // warm the caches and the plans
  for (int r = 0; r < gRounds; ++r) {
    const auto start = Clock::now();
    rows = query();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms.front(), ms[ms.size() / 2], rows};
}

void Report(const char* backend, int total, const char* what, const Timing& t) {
  std::printf(
      "%-10s %6d revisions  %-34s %6zu rows  best %8.2f ms  median %8.2f ms  %6.2f us/row\n",
      backend, total, what, t.rows, t.best, t.median, t.rows ? 1000.0 * t.median / t.rows : 0.0);
}

void Run(const char* backend, const std::function<std::unique_ptr<ApplicationDatabase>()>& open,
         const std::function<void(ApplicationDatabase&)>& afterBuild, int total) {
  auto db = open();
  const History history = Build(*db, total);
  afterBuild(*db);

  Report(backend, total, "GetBranchRevisions master", Measure([&] {
           std::vector<kob::Revision> revisions;
           check(*db, db->GetBranchRevisions(history.master, 1, 2147483647, revisions),
                 "revisions");
           return revisions.size();
         }));
  Report(backend, total, "GetBranchRevisions deepest branch", Measure([&] {
           std::vector<kob::Revision> revisions;
           check(*db, db->GetBranchRevisions(history.deep, 1, 2147483647, revisions), "revisions");
           return revisions.size();
         }));
  Report(backend, total, "GetBranchRevDataMap deepest branch", Measure([&] {
           std::vector<IdentifierCardinality> rows;
           check(*db, db->GetBranchRevDataMap(history.deep, 1, 2147483647, 0, rows), "data map");
           return rows.size();
         }));
  Report(backend, total, "GetBranchInfoById deepest branch", Measure([&] {
           kob::BranchInfo info;
           check(*db, db->GetBranchInfoById(history.deep, info), "branch info");
           return static_cast<std::size_t>(1);
         }));
}

void RunSQLite(int total) {
  char pattern[] = "/tmp/kobdb-bench.XXXXXX";
  if (!mkdtemp(pattern)) Die("cannot make a temporary directory");
  const std::string dir = pattern;
  Run(
      "SQLite",
      [&] {
        auto db = std::make_unique<ApplicationDatabase>(W(dir + "/bench.zeltodb"), L"bench", L"",
                                                        L"", dbkit::SQLiteClient, L"text", 1, 1);
        if (!db->Connect(L"/")) Die("cannot open the SQLite database");
        return db;
      },
      [](ApplicationDatabase&) {}, total);
  std::filesystem::remove_all(dir);
}

void RunPostgreSQL(const dbkit::test::ServerArgs& server, int total) {
  const std::wstring schema = W(dbkit::test::uniqueName("kobdb_bench"));
  auto open = [&] {
    auto db = std::make_unique<ApplicationDatabase>(server.connectString, schema, server.user,
                                                    server.password, dbkit::PostgreSQLClient,
                                                    L"text", 1, 1);
    if (!db->Connect(L"/")) Die("cannot reach the PostgreSQL server of KOB_TEST_PG");
    return db;
  };
  // The server's own statistics, as autovacuum keeps them for a database in
  // use.
  auto analyze = [&](ApplicationDatabase& db) {
    for (const wchar_t* table : {L"rev", L"revbranchmap", L"revdatamap"}) {
      dbkit::Command command(db.GetConnection(), L"analyze " + db.QualifiedTableName(table));
      command.execute();
    }
  };
  Run("PostgreSQL", open, analyze, total);
  auto db = open();
  check(*db, db->DeleteApplicationDatabase(), "drop the schema");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) gRounds = std::max(1, std::atoi(argv[1]));
  const auto server = dbkit::test::serverFromEnv(dbkit::PostgreSQLClient);
  for (const int total : {1000, 10000}) {
    RunSQLite(total);
    if (server) RunPostgreSQL(*server, total);
  }
  if (!server) std::printf("KOB_TEST_PG is not set: PostgreSQL skipped\n");
  return 0;
}
