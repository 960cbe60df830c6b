// Writing the values of a 3-dimensional parameter: 1 000 000 doubles (100 x
// 100 x 100 tuples over three labelled element spaces) in one revision,
// through MultiDimensionalIdentifier::AddData at DBMaxInserts 1 and at a
// larger batch size, next to the same rows inserted directly with the client
// library (one prepared single-row insert executed per row, the same
// transaction shape) in the same run. SQLite always; PostgreSQL when
// KOB_TEST_PG is set.
//
// Usage: kobdb_identifier_bench [values] [rounds] [batch]
//   (defaults 1000000, 3, 100; the best round of each pass is printed)
#include <libpq-fe.h>
#include <sqlite3.h>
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
#include "cubespaces.h"
#include "dbkit_test/servers.h"
#include "kobdb/multidimensionalidentifier.h"

namespace {

using Clock = std::chrono::steady_clock;

int gValues = 1000000;
int gRounds = 3;
int gBatch = 100;

// The values of one pass: tuple k of the 100 x 100 x 100 cube (element
// numbers from the three element spaces), value k * 0.25.
struct Values {
  std::vector<int> tuples;
  std::vector<double> doubles;
};

// One application database with the parameter's two tables: the one
// AddData writes and a copy of the same shape for the direct inserts.
struct Fixture {
  std::shared_ptr<ApplicationDatabase> db;
  std::shared_ptr<MultiDimensionalIdentifier> viaLayer;
  std::shared_ptr<MultiDimensionalIdentifier> direct;
  Values values;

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
  Check(db, db.BeginTransaction(), "begin");
  Check(db, db.CreateRevisionSupportObjects(), "schema");
  Check(db, db.CommitTransaction(), "commit");
  const int revision = f.NewRevision();

  Check(db, db.BeginTransaction(), "begin");
  std::vector<IndexDomain> indices;
  std::vector<std::vector<int>> numbers;
  Check(db, MakeCubeSpaces(f.db, revision, indices, numbers), "element spaces");
  for (auto* target : {&f.viaLayer, &f.direct}) {
    *target = std::make_shared<MultiDimensionalIdentifier>(
        target == &f.viaLayer ? L"Demand" : L"DemandDirect", L"", indices,
        MultiDimensionalIdentifier::kDouble, IndexDomain(), L"", 1, false);
    (*target)->BindDatabase(f.db);
    Check(db, (*target)->CreateDBTables(revision), "identifier");
    (*target)->UnbindDatabase();
  }
  Check(db, db.CommitTransaction(), "commit");

  f.values.tuples.reserve(static_cast<std::size_t>(gValues) * 3);
  for (int k = 0; k < gValues; ++k) {
    const int c = k % 1000000;
    f.values.tuples.push_back(numbers[0][c / 10000]);
    f.values.tuples.push_back(numbers[1][c / 100 % 100]);
    f.values.tuples.push_back(numbers[2][c % 100]);
    f.values.doubles.push_back(k * 0.25);
  }
}

// Values per second of one pass, which runs inside its own transaction.
double Timed(const std::function<void()>& pass) {
  const auto start = Clock::now();
  pass();
  return gValues / std::chrono::duration<double>(Clock::now() - start).count();
}

void LayerPass(Fixture& f, int maxInserts) {
  ApplicationDatabase& db = *f.db;
  db.maxInserts = maxInserts;
  const int revision = f.NewRevision();
  Check(db, db.BeginTransaction(), "begin");
  f.viaLayer->BindDatabase(f.db);
  std::vector<int> noInts;
  std::vector<std::wstring> noStrings;
  int count = 0;
  Check(db,
        f.viaLayer->AddData(revision, f.values.tuples, noInts, f.values.doubles, noStrings, count),
        "AddData");
  Check(db, f.viaLayer->AddToRevDataMap(revision, count, 0), "revdatamap");
  f.viaLayer->UnbindDatabase();
  Check(db, db.CommitTransaction(), "commit");
}

// The insert text of the direct passes, markers in the client's own form.
std::string DirectInsert(Fixture& f, const char* marker) {
  std::string text =
      "insert into " + Narrow(f.db->QualifiedTableName(f.direct->dataTable)) + " (revid";
  for (const IndexDomain& index : f.direct->indices)
    text += "," + Narrow(f.db->QuoteName(index.columnName, 1));
  text += "," + Narrow(f.db->QuoteName(f.direct->valueColumn, 1)) + ") values (";
  for (int p = 1; p <= 5; ++p) text += (p > 1 ? "," : "") + std::string(marker) + std::to_string(p);
  return text + ")";
}

void SqlitePass(Fixture& f, sqlite3* db) {
  const int revision = f.NewRevision();
  const std::string text = DirectInsert(f, "?");
  if (sqlite3_exec(db, "begin immediate", nullptr, nullptr, nullptr) != SQLITE_OK)
    Die(sqlite3_errmsg(db));
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v3(db, text.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK)
    Die(sqlite3_errmsg(db));
  for (int k = 0; k < gValues; ++k) {
    sqlite3_bind_int(s, 1, revision);
    for (int d = 0; d < 3; ++d)
      sqlite3_bind_int(s, 2 + d, f.values.tuples[static_cast<std::size_t>(k) * 3 + d]);
    sqlite3_bind_double(s, 5, f.values.doubles[static_cast<std::size_t>(k)]);
    if (sqlite3_step(s) != SQLITE_DONE) Die(sqlite3_errmsg(db));
    sqlite3_reset(s);
  }
  sqlite3_finalize(s);
  if (sqlite3_exec(db, "commit", nullptr, nullptr, nullptr) != SQLITE_OK) Die(sqlite3_errmsg(db));
}

void PgExec(PGconn* pg, const std::string& sql) {
  PGresult* r = PQexec(pg, sql.c_str());
  if (PQresultStatus(r) != PGRES_COMMAND_OK) Die(PQerrorMessage(pg));
  PQclear(r);
}

void PgPass(Fixture& f, PGconn* pg) {
  const int revision = f.NewRevision();
  PgExec(pg, "begin isolation level serializable");
  PGresult* r = PQprepare(pg, "bench_insert", DirectInsert(f, "$").c_str(), 5, nullptr);
  if (PQresultStatus(r) != PGRES_COMMAND_OK) Die(PQerrorMessage(pg));
  PQclear(r);
  std::string texts[5];
  const char* values[5];
  char buffer[32];
  for (int k = 0; k < gValues; ++k) {
    texts[0] = std::to_string(revision);
    for (int d = 0; d < 3; ++d)
      texts[1 + d] = std::to_string(f.values.tuples[static_cast<std::size_t>(k) * 3 + d]);
    std::snprintf(buffer, sizeof buffer, "%.17g", f.values.doubles[static_cast<std::size_t>(k)]);
    texts[4] = buffer;
    for (int p = 0; p < 5; ++p) values[p] = texts[p].c_str();
    r = PQexecPrepared(pg, "bench_insert", 5, values, nullptr, nullptr, 0);
    if (PQresultStatus(r) != PGRES_COMMAND_OK) Die(PQerrorMessage(pg));
    PQclear(r);
  }
  PgExec(pg, "commit");
  PgExec(pg, "deallocate bench_insert");
}

void Report(const char* database, const char* pass, double layer, double direct) {
  std::printf("%-11s %-22s %12.0f %12.0f %8.2f\n", database, pass, layer, direct, layer / direct);
  std::fflush(stdout);
}

// Best of the rounds for the layer at DBMaxInserts 1 and gBatch, and for the
// direct pass; the order within a round rotates so no pass always meets a
// warmer database.
void Compare(const char* database, Fixture& f, const std::function<void()>& direct) {
  double best[3] = {0, 0, 0};
  const std::function<void()> passes[3] = {[&] { LayerPass(f, 1); }, [&] { LayerPass(f, gBatch); },
                                           direct};
  for (int round = 0; round < gRounds; ++round)
    for (int i = 0; i < 3; ++i) {
      const int p = (round + i) % 3;
      best[p] = std::max(best[p], Timed(passes[p]));
    }
  Report(database, "write, DBMaxInserts 1", best[0], best[2]);
  Report(database, ("write, DBMaxInserts " + std::to_string(gBatch)).c_str(), best[1], best[2]);
}

void RunSQLite() {
  const std::string dir = "/tmp/" + dbkit::test::uniqueName("kobdb_identifier_bench");
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/bench.zeltodb";
  Fixture f;
  f.db = std::make_shared<ApplicationDatabase>(std::wstring(path.begin(), path.end()), L"bench",
                                               L"", L"", dbkit::SQLiteClient, L"text", 1, 1);
  Check(*f.db, f.db->Connect(L""), "connect");
  Prepare(f);
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) Die("cannot open " + path);
  sqlite3_busy_timeout(db, 10000);
  Compare("SQLite", f, [&] { SqlitePass(f, db); });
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
  const std::string schema = dbkit::test::uniqueName("kobdb_identifier_bench");
  Fixture f;
  f.db = std::make_shared<ApplicationDatabase>(
      args->connectString, std::wstring(schema.begin(), schema.end()), args->user, args->password,
      dbkit::PostgreSQLClient, L"text", 1, 1);
  Check(*f.db, f.db->Connect(L""), "connect");
  Prepare(f);
  PGconn* pg = PQconnectdb(std::getenv("KOB_TEST_PG"));
  if (PQstatus(pg) != CONNECTION_OK) Die(PQerrorMessage(pg));
  Compare("PostgreSQL", f, [&] { PgPass(f, pg); });
  PQfinish(pg);
  Check(*f.db, f.db->DeleteApplicationDatabase(), "drop schema");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) gValues = std::max(1, std::atoi(argv[1]));
  if (argc > 2) gRounds = std::max(1, std::atoi(argv[2]));
  if (argc > 3) gBatch = std::max(1, std::atoi(argv[3]));
  std::printf(
      "%d values of a 3-dimensional parameter in one revision, best of %d rounds (values/s)\n",
      gValues, gRounds);
  std::printf("%-11s %-22s %12s %12s %8s\n", "database", "pass", "layer", "direct", "ratio");
  RunSQLite();
  RunPostgreSQL();
  return 0;
}
