// Reading the values of a 3-dimensional parameter back as a snapshot: the
// rows of one revision (100 x 100 x 100 tuples over three labelled element
// spaces, doubles) through MultiDimensionalIdentifier::PrepareDataRetrieval
// and FetchData in portions, as a pull reads them, next to the same query run
// directly with the client library (sqlite3 stepping, libpq reading the whole
// result as an application would) into the same vectors, in the same run.
// Then the peak resident memory that a snapshot read adds, for a smaller and
// the full parameter: streamed rows keep it at about one portion whatever the
// number of rows. SQLite always; PostgreSQL when KOB_TEST_PG is set.
//
// Usage: kobdb_retrieval_bench [values] [rounds]
//   (defaults 1000000, 3; the best round of each pass is printed)
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "benchcheck.h"
#include "cubespaces.h"
#include "dbkit_test/servers.h"
#include "directread.h"
#include "kobdb/multidimensionalidentifier.h"
#include "peakmemory.h"

namespace {

using Clock = std::chrono::steady_clock;
using MDI = MultiDimensionalIdentifier;

int gValues = 1000000;
int gRounds = 3;

// An application database with two parameters of the same shape: `full`
// with gValues values and `part` with a quarter of them, each written in one
// revision on master.
struct Fixture {
  std::shared_ptr<ApplicationDatabase> db;
  std::shared_ptr<MDI> full, part;

  int NewRevision() {
    kob::BranchInfo master;
    Check(*db, db->GetBranchInfoById(2, master), "branch");
    kob::Revision revision;
    Check(*db, db->AddRevision(1, 2, master.head, L"bench", L"", revision), "revision");
    return revision.branchRev.rev;
  }
};

void Prepare(Fixture& f) {
  ApplicationDatabase& db = *f.db;
  db.maxInserts = 100;
  Check(db, db.BeginTransaction(), "begin");
  Check(db, db.CreateRevisionSupportObjects(), "schema");
  Check(db, db.CommitTransaction(), "commit");
  const int definition = f.NewRevision();

  Check(db, db.BeginTransaction(), "begin");
  std::vector<IndexDomain> indices;
  std::vector<std::vector<int>> numbers;
  Check(db, MakeCubeSpaces(f.db, definition, indices, numbers), "element spaces");
  for (auto* target : {&f.full, &f.part}) {
    *target = std::make_shared<MDI>(target == &f.full ? L"Demand" : L"DemandPart", L"", indices,
                                    MDI::kDouble, IndexDomain(), L"", 1, false);
    (*target)->BindDatabase(f.db);
    Check(db, (*target)->CreateDBTables(definition), "identifier");
    (*target)->UnbindDatabase();
  }
  Check(db, db.CommitTransaction(), "commit");

  for (auto* target : {&f.full, &f.part}) {
    const int values = target == &f.full ? gValues : gValues / 4;
    std::vector<int> tuples, noInts;
    std::vector<double> doubles;
    std::vector<std::wstring> noStrings;
    for (int k = 0; k < values; ++k) {
      const int c = k % 1000000;
      tuples.push_back(numbers[0][c / 10000]);
      tuples.push_back(numbers[1][c / 100 % 100]);
      tuples.push_back(numbers[2][c % 100]);
      doubles.push_back(k * 0.25);
    }
    const int revision = f.NewRevision();
    Check(db, db.BeginTransaction(), "begin");
    (*target)->BindDatabase(f.db);
    int count = 0;
    Check(db, (*target)->AddData(revision, tuples, noInts, doubles, noStrings, count), "AddData");
    Check(db, (*target)->AddToRevDataMap(revision, count, 0), "revdatamap");
    (*target)->UnbindDatabase();
    Check(db, db.CommitTransaction(), "commit");
  }
}

// The snapshot through the layer, portion by portion; returns the text of
// its query for the direct passes.
std::string LayerRead(Fixture& f, MDI& id, Portion& portion) {
  id.BindDatabase(f.db);
  Check(*f.db, id.PrepareDataRetrieval(2, 1, 2147483647, true, false, 0), "PrepareDataRetrieval");
  const std::string text = Narrow(id.command->commandText());
  for (;;) {
    const int rows = id.FetchData(portion.tuples, portion.ints, portion.doubles, portion.strings,
                                  portion.revisions);
    if (rows < 0) Check(*f.db, 0, "FetchData");
    portion.Flush();
    if (rows < MDI::kFetchPortion) break;
  }
  id.UnbindDatabase();
  return text;
}

// Rows per second of one pass.
double Timed(const std::function<long()>& pass) {
  const auto start = Clock::now();
  const long rows = pass();
  return rows / std::chrono::duration<double>(Clock::now() - start).count();
}

void Compare(const char* database, Fixture& f,
             const std::function<void(const std::string&, Portion&)>& direct) {
  Portion portion;
  std::string text;
  double best[2] = {0, 0};
  const std::function<long()> passes[2] = {[&] {
                                             portion.total = 0;
                                             text = LayerRead(f, *f.full, portion);
                                             return portion.total;
                                           },
                                           [&] {
                                             portion.total = 0;
                                             direct(text, portion);
                                             return portion.total;
                                           }};
  passes[0]();  // also fetches the query text
  for (int round = 0; round < gRounds; ++round)
    for (int i = 0; i < 2; ++i) {
      const int p = (round + i) % 2;
      best[p] = std::max(best[p], Timed(passes[p]));
    }
  std::printf("%-11s %-26s %12.0f %12.0f %8.2f\n", database, "snapshot read (rows/s)", best[0],
              best[1], best[0] / best[1]);

  // Peak memory that one snapshot read adds, for a quarter and for all rows,
  // and for contrast that of the direct pass over all rows. Freed memory goes
  // back to the system first, so that every page a read touches counts.
  portion = Portion();
  auto measure = [&](const char* pass, const std::function<long()>& read) {
    malloc_trim(0);
    const long before = StatusKb("VmRSS:");
    ResetPeak();
    const long rows = read();
    std::printf("%-11s peak RSS growth, %-6s %8ld rows: %8ld kB\n", database, pass, rows,
                StatusKb("VmHWM:") - before);
  };
  for (MDI* id : {f.part.get(), f.full.get()})
    measure("layer", [&] {
      Portion read;
      LayerRead(f, *id, read);
      return read.total;
    });
  measure("direct", [&] {
    Portion read;
    direct(text, read);
    return read.total;
  });
  std::fflush(stdout);
}

void RunSQLite() {
  const std::string dir = "/tmp/" + dbkit::test::uniqueName("kobdb_retrieval_bench");
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/bench.zeltodb";
  Fixture f;
  f.db = std::make_shared<ApplicationDatabase>(std::wstring(path.begin(), path.end()), L"bench",
                                               L"", L"", dbkit::SQLiteClient, L"text", 1, 1);
  Check(*f.db, f.db->Connect(L""), "connect");
  Prepare(f);
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) Die("cannot open " + path);
  Compare("SQLite", f,
          [&](const std::string& text, Portion& portion) { SqliteRead(db, text, portion); });
  sqlite3_close(db);
  f = Fixture();
  std::filesystem::remove_all(dir);
}

void RunPostgreSQL() {
  const auto args = dbkit::test::serverFromEnv(dbkit::PostgreSQLClient);
  if (!args) {
    std::printf("PostgreSQL  (KOB_TEST_PG not set: skipped)\n");
    return;
  }
  const std::string schema = dbkit::test::uniqueName("kobdb_retrieval_bench");
  Fixture f;
  f.db = std::make_shared<ApplicationDatabase>(
      args->connectString, std::wstring(schema.begin(), schema.end()), args->user, args->password,
      dbkit::PostgreSQLClient, L"text", 1, 1);
  Check(*f.db, f.db->Connect(L""), "connect");
  Prepare(f);
  PGconn* pg = PQconnectdb(std::getenv("KOB_TEST_PG"));
  if (PQstatus(pg) != CONNECTION_OK) Die(PQerrorMessage(pg));
  Compare("PostgreSQL", f,
          [&](const std::string& text, Portion& portion) { PgRead(pg, text, portion); });
  PQfinish(pg);
  Check(*f.db, f.db->DeleteApplicationDatabase(), "drop schema");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) gValues = std::max(4, std::atoi(argv[1]));
  if (argc > 2) gRounds = std::max(1, std::atoi(argv[2]));
  std::printf("snapshot of %d values of a 3-dimensional parameter, best of %d rounds\n", gValues,
              gRounds);
  std::printf("%-11s %-26s %12s %12s %8s\n", "database", "pass", "layer", "direct", "ratio");
  RunSQLite();
  RunPostgreSQL();
  return 0;
}
