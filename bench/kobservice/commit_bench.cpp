// One large commit end to end: 1 000 000 values of a 3-dimensional parameter
// (doubles) with 100 000 new labels over its three element spaces, pushed by
// a client over loopback TCP in the binary encoding, in change sets of
// 262144 values, to the service running in a process of its own; timed from
// the first PushNextChanges to the CommitResult. Beside it the floor: the
// same rows (the labels, their membership rows and the values) inserted with
// the client library directly, one prepared statement per table, in one
// transaction, in the same run; how the time splits between the pushes and
// the commit thread; the service's peak resident memory while it takes and
// writes the commit. SQLite always; PostgreSQL with
// DBMaxInserts 1 and 1000 when KOB_TEST_PG is set.
//
// Usage: kobservice_commit_bench [values] [labels]
//          (defaults 1000000 and 100000)
//        kobservice_commit_bench --serve <directory>
//          (the service process, see serviceprocess.h)
#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <log4cxx/basicconfigurator.h>
#include <log4cxx/level.h>
#include <log4cxx/logger.h>

#include "benchcheck.h"
#include "benchsupport.h"
#include "common/smartptr.h"
#include "common/userlocale.h"
#include "cubecategory.h"
#include "dbkit_test/servers.h"
#include "kobinterface/kob.h"
#include "kobinterface/notificationcallback.h"
#include "peakmemory.h"
#include "support/kobconfig.h"
#include "serviceprocess.h"
#include "zuvi/config.h"
#include "zuvi/core.h"
#include "zuvi/objectregistrar.h"
#include "zuvi/remoteobject.h"

namespace {

using Clock = std::chrono::steady_clock;

// Number of values in the commit; main overrides it from the first argument, never below 100.
int gValues = 1000000;
// Target label count across the three spaces; main overrides it from the second argument, never
// below 300. ShapeOf can exceed it when values need more regions than it allows.
int gLabels = 100000;
// Values per change set. With the default 1 000 000 values this gives 4 change sets: three of
// 262144 and a last one of 213568.
constexpr std::size_t kChangeSetValues = 262144;
using benchcube::kSpaces;

// --- The commit ------------------------------------------------------------------

// Labels per element space: the first two take what the tuples need, the
// third the rest.
struct Shape {
  // Label counts of the three spaces, in kSpaces order.
  int regions, products, periods;
};

// With defaults: periods 100, regions ceil(1000000/100) = 10000, products 100000 - 10000 - 100 =
// 89900, so 100000 labels in all. With 100 values and 300 labels: 1, 199, 100.
Shape ShapeOf(int values, int labels) {
  Shape shape;
  shape.periods = 100;
  shape.regions = std::max(
      1, (values + shape.periods - 1) / shape.periods);  // tuples unique by (region, period)
  shape.products = std::max(1, labels - shape.regions - shape.periods);
  return shape;
}

// For example Label(0, 5) is "Regions 5".
std::wstring Label(int space, int i) {
  return std::wstring(kSpaces[space]) + L" " + std::to_wstring(i);
}

// The commit's change sets: the labels first (temporary numbers -1, -2, ...
// across the spaces), then the values, kChangeSetValues per change set.
std::vector<kob::ChangeSet> Commit(const kob::Identifier& parameter, const Shape& shape) {
  // Per space, its label count and the offset of its first temporary number, in the same order as
  // kSpaces.
  const int counts[] = {shape.regions, shape.products, shape.periods};
  int first[3];
  std::vector<kob::ChangeSet> sets(1);
  int temporary = 0;
  for (int s = 0; s < 3; ++s) {
    kob::ElementValues elements;
    elements.elementSpace = kSpaces[s];
    // With the default shape, regions get -1..-10000, products -10001..-99900 and periods
    // -99901..-100000.
    first[s] = temporary + 1;
    for (int i = 0; i < counts[s]; ++i) {
      elements.elementLabels.push_back(Label(s, i));
      // Temporary numbers run on across the spaces, so each is unique within the commit. RowsOf
      // relies on label i carrying -(i+1).
      elements.elementNumbers.push_back(-++temporary);
    }
    // All labels go into the first change set, so they arrive before any value that refers to
    // them.
    sets[0].elements.push_back(std::move(elements));
  }
  for (int k = 0; k < gValues; ++k) {
    // A new IdentifierValues starts on the first value and whenever the current one holds
    // kChangeSetValues.
    if (sets.back().values.empty() ||
        sets.back().values[0].doubleValues.size() == kChangeSetValues) {
      // Only a change set that already has values is closed. The first value therefore reuses
      // sets[0], which then carries the labels and the first batch.
      if (!sets.back().values.empty()) sets.emplace_back();
      sets.back().values.emplace_back();
      sets.back().values[0].id = parameter;
    }
    kob::IdentifierValues& values = sets.back().values[0];
    // A tuple of three negated temporary numbers. For k = 12345 with the default shape: region 123
    // gives -124, product 12345 gives -22346, period 45 gives -99946.
    values.tuples.insert(values.tuples.end(),
                         {-(first[0] + k / shape.periods % shape.regions),
                          -(first[1] + k % shape.products), -(first[2] + k % shape.periods)});
    // Multiples of 0.25 are exact in a double, so both paths store identical values.
    values.doubleValues.push_back(k * 0.25);
  }
  // Sequence numbers run 0..n-1, and only the last change set is final; with defaults that is
  // seqNo 3.
  for (std::size_t i = 0; i < sets.size(); ++i) {
    sets[i].seqNo = static_cast<int>(i);
    sets[i].final = i + 1 == sets.size();
  }
  return sets;
}

// A client with its callback, waiting for an answer as long as the commit
// takes.
struct Client : kobbench::CallbackClient {
  Client(int port, const std::wstring& name) : CallbackClient(port, name, 600000) {}
};

// Values per second since `start`, measured at the moment of the call.
double Rate(long values, Clock::time_point start) {
  return values / std::chrono::duration<double>(Clock::now() - start).count();
}

// --- The floor: the same rows through the client library -------------------------

// Rows of the commit as flat lists, for the direct inserts.
struct Rows {
  std::vector<std::wstring> labels;  // every label, in temporary-number order
  std::vector<int> tuples;           // three element numbers per value (1-based label positions)
  std::vector<double> values;
};

// Concatenating the labels of sets[0] space by space reproduces temporary-number order. Negating a
// tuple entry therefore yields the label's 1-based position, matching the `i` written to
// floor_set.
Rows RowsOf(const std::vector<kob::ChangeSet>& sets) {
  Rows rows;
  for (const kob::ElementValues& e : sets[0].elements)
    rows.labels.insert(rows.labels.end(), e.elementLabels.begin(), e.elementLabels.end());
  for (const kob::ChangeSet& set : sets)
    for (const kob::IdentifierValues& v : set.values) {
      for (const int t : v.tuples) rows.tuples.push_back(-t);
      rows.values.insert(rows.values.end(), v.doubleValues.begin(), v.doubleValues.end());
    }
  return rows;
}

// Each wchar_t is truncated to one char. This holds for the labels here, which are space names and
// digits.
std::string Utf8(const std::wstring& text) {
  return std::string(text.begin(), text.end());
}  // ASCII labels

// Any result other than SQLITE_OK ends the run, with SQLite's message when it gave one.
void SqliteExec(sqlite3* db, const char* text) {
  char* error = nullptr;
  if (sqlite3_exec(db, text, nullptr, nullptr, &error) != SQLITE_OK)
    Die(error ? error : "sqlite3_exec");
}

// The timed part runs from begin to commit. Table creation and the drop are outside it, and the
// rate counts only values, though the label rows are written too.
double SqliteFloor(const std::string& file, const Rows& rows) {
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) Die("cannot open " + file);
  SqliteExec(db,
             "create table floor_ns (id integer primary key autoincrement, revid integer not null, "
             "name_nc text, "
             "name text)");
  SqliteExec(db,
             "create table floor_set (id integer primary key autoincrement, revid integer not "
             "null, i integer, "
             "v integer)");
  SqliteExec(db,
             "create table floor_data (id integer primary key autoincrement, revid integer not "
             "null, r integer, "
             "p integer, t integer, v double precision)");
  const Clock::time_point start = Clock::now();
  // One transaction for all rows, so the file is synced once, at the commit.
  SqliteExec(db, "begin");
  sqlite3_stmt *ns = nullptr, *set = nullptr, *data = nullptr;
  sqlite3_prepare_v2(db, "insert into floor_ns (revid, name_nc, name) values (?,?,?)", -1, &ns,
                     nullptr);
  sqlite3_prepare_v2(db, "insert into floor_set (revid, i, v) values (?,?,1)", -1, &set, nullptr);
  sqlite3_prepare_v2(db, "insert into floor_data (revid, r, p, t, v) values (?,?,?,?,?)", -1, &data,
                     nullptr);
  // Per label: a floor_ns row and a floor_set row whose `i` is its 1-based position.
  for (std::size_t i = 0; i < rows.labels.size(); ++i) {
    const std::string label = Utf8(rows.labels[i]);
    sqlite3_bind_int(ns, 1, 3);
    // SQLITE_TRANSIENT makes SQLite copy the text, since `label` is destroyed at the end of each
    // iteration.
    sqlite3_bind_text(ns, 2, label.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ns, 3, label.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(ns) != SQLITE_DONE) Die(sqlite3_errmsg(db));
    // Reset makes the statement runnable again. Every parameter is rebound on the next iteration
    // anyway.
    sqlite3_reset(ns);
    sqlite3_bind_int(set, 1, 3);
    sqlite3_bind_int(set, 2, static_cast<int>(i + 1));
    if (sqlite3_step(set) != SQLITE_DONE) Die(sqlite3_errmsg(db));
    sqlite3_reset(set);
  }
  for (std::size_t k = 0; k < rows.values.size(); ++k) {
    sqlite3_bind_int(data, 1, 3);
    // Parameters 2 to 4 are r, p and t, taken from consecutive triples of `tuples`.
    for (int d = 0; d < 3; ++d) sqlite3_bind_int(data, 2 + d, rows.tuples[3 * k + d]);
    sqlite3_bind_double(data, 5, rows.values[k]);
    if (sqlite3_step(data) != SQLITE_DONE) Die(sqlite3_errmsg(db));
    sqlite3_reset(data);
  }
  sqlite3_finalize(ns);
  sqlite3_finalize(set);
  sqlite3_finalize(data);
  SqliteExec(db, "commit");
  // Taken after the commit, so the rate includes the final write.
  const double rate = Rate(static_cast<long>(rows.values.size()), start);
  SqliteExec(db, "drop table floor_ns; drop table floor_set; drop table floor_data");
  sqlite3_close(db);
  return rate;
}

// Only PGRES_COMMAND_OK passes, so this suits statements that return no rows.
void PgRun(PGconn* pg, const char* text) {
  PGresult* result = PQexec(pg, text);
  const ExecStatusType status = PQresultStatus(result);
  PQclear(result);
  if (status != PGRES_COMMAND_OK) Die(PQerrorMessage(pg));
}

// All parameters are sent as text and the result is requested in text format. The pointers in
// `values` point into `params`, which outlives the call.
void PgInsert(PGconn* pg, const char* statement, const std::vector<std::string>& params) {
  std::vector<const char*> values;
  for (const std::string& p : params) values.push_back(p.c_str());
  PGresult* result = PQexecPrepared(pg, statement, static_cast<int>(values.size()), values.data(),
                                    nullptr, nullptr, 0);
  const ExecStatusType status = PQresultStatus(result);
  PQclear(result);
  if (status != PGRES_COMMAND_OK) Die(PQerrorMessage(pg));
}

// Same tables and row order as SqliteFloor, but on a connection that main shares between both
// PostgreSQL runs.
double PgFloor(PGconn* pg, const Rows& rows) {
  PgRun(pg,
        "create table floor_ns (id serial primary key, revid integer not null, name_nc text, name "
        "text)");
  PgRun(pg,
        "create table floor_set (id serial primary key, revid integer not null, i integer, v "
        "integer)");
  PgRun(pg,
        "create table floor_data (id serial primary key, revid integer not null, r integer, p "
        "integer, "
        "t integer, v double precision)");
  const Clock::time_point start = Clock::now();
  // The clock starts before begin, so preparing the three statements is part of the timed span.
  PgRun(pg, "begin isolation level serializable");
  for (const auto& [name, text] :
       {std::pair<const char*, const char*>{
            "ns", "insert into floor_ns (revid, name_nc, name) values ($1,$2,$3)"},
        {"set", "insert into floor_set (revid, i, v) values ($1,$2,1)"},
        {"data", "insert into floor_data (revid, r, p, t, v) values ($1,$2,$3,$4,$5)"}}) {
    // No parameter types are given, so the server infers them from the columns.
    PGresult* prepared = PQprepare(pg, name, text, 0, nullptr);
    const ExecStatusType status = PQresultStatus(prepared);
    PQclear(prepared);
    if (status != PGRES_COMMAND_OK) Die(PQerrorMessage(pg));
  }
  for (std::size_t i = 0; i < rows.labels.size(); ++i) {
    const std::string label = Utf8(rows.labels[i]);
    PgInsert(pg, "ns", {"3", label, label});
    PgInsert(pg, "set", {"3", std::to_string(i + 1)});
  }
  char number[32];
  for (std::size_t k = 0; k < rows.values.size(); ++k) {
    // %.17g is enough digits for the text to parse back to the same double.
    std::snprintf(number, sizeof number, "%.17g", rows.values[k]);
    PgInsert(pg, "data",
             {"3", std::to_string(rows.tuples[3 * k]), std::to_string(rows.tuples[3 * k + 1]),
              std::to_string(rows.tuples[3 * k + 2]), number});
  }
  PgRun(pg, "commit");
  const double rate = Rate(static_cast<long>(rows.values.size()), start);
  // The drop and deallocate let the second run create the tables and prepare statements of the
  // same names on this connection again.
  PgRun(pg, "drop table floor_ns; drop table floor_set; drop table floor_data; deallocate all");
  return rate;
}

// --- The runs ---------------------------------------------------------------------

// `keys`: the database's keys of "KOBConfig.xml"; `floor`: the direct
// inserts of the same rows, on the same database.
void Run(const char* label, const std::string& keys,
         const std::function<double(const Rows&)>& floor) {
  // The pid makes the application database name unique per process; the same name is used at the
  // end to delete the database.
  const std::wstring name = L"commitbench_" + std::to_wstring(getpid());
  // Three root sets followed by the parameter, so declared[3] is the parameter.
  const std::vector<kob::Identifier> declared = benchcube::Declare(L"Demand");
  const Shape shape = ShapeOf(gValues, gLabels);
  // All change sets are built before any timing starts.
  std::vector<kob::ChangeSet> sets = Commit(declared[3], shape);

  double service = 0, transfer = 0, write = 0;
  long peak = 0;
  {
    ServiceProcess process(keys);
    Client client(process.Port(), name);
    Common::SmartPtr<kob::ICategoryVC> category(
        client.db->CreateCategory(L"plan", declared, client.callback.get()));
    kob::BranchRev base;
    // The base is the head of branch 2; the second BranchRev is left default-constructed.
    base.branch = 2;
    base.rev = client.db->GetBranchById(2).head;
    const std::wstring id =
        category->PrepareCommitChangeSet(base, kob::BranchRev(), kob::CommitInfo());
    // Resident memory just before the pushes. After ResetPeak, VmHWM minus this gives the
    // service's growth during the commit.
    const long before = StatusKb("VmRSS:", process.Pid());
    ResetPeak(process.Pid());
    const Clock::time_point start = Clock::now();
    // `transfer` covers the pushes plus the FinalizeCommit call. `write` is the remaining wait for
    // the callback's result.
    for (const kob::ChangeSet& set : sets) category->PushNextChanges(id.c_str(), set);
    category->FinalizeCommit(id.c_str(), client.callback.get());
    const Clock::time_point finalized = Clock::now();
    // The first and only CommitResult of this client.
    const kob::CommitResult result = client.callback->Await(1);
    service = Rate(gValues, start);
    transfer = std::chrono::duration<double>(finalized - start).count();
    write = std::chrono::duration<double>(Clock::now() - finalized).count();
    peak = StatusKb("VmHWM:", process.Pid()) - before;
    // The failure check comes after the timings and memory reading are taken.
    if (result.errorCode != 0) Die("the commit failed: " + Narrow(result.errorMessage));
  }
  const double direct = floor(RowsOf(sets));

  // KOBConfig is loaded from a directory, so the keys are written to a temporary KOBConfig.xml
  // there. The directory is removed as soon as they are read.
  KOBConfig config;
  char pattern[] = "/tmp/kobservice-commit-bench-config.XXXXXX";
  const std::string dir = std::string(mkdtemp(pattern)) + "/";
  std::FILE* file = std::fopen((dir + "KOBConfig.xml").c_str(), "w");
  std::fprintf(file, "<KOBConfig>%s</KOBConfig>", keys.c_str());
  std::fclose(file);
  config.Load(std::wstring(dir.begin(), dir.end()));
  std::filesystem::remove_all(dir);
  ApplicationDatabase db(config.GetConnectString(name), name, config.DBUser, config.DBPassword,
                         config.client, L"text", 1, 100);
  // The run's application database is deleted if it can be connected to, so runs do not accumulate
  // databases.
  if (db.Connect(L"")) db.DeleteApplicationDatabase();

  // A ratio below 1 means the service is slower than the direct inserts. Peak is in kB above the
  // pre-commit resident size.
  std::printf("%-28s %10d %10d %14.0f %14.0f %7.2f %12.1f %12.1f %16ld\n", label, gValues,
              shape.regions + shape.products + shape.periods, service, direct, service / direct,
              transfer, write, peak);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  kobbench::QuietLogging();
  // Exactly "--serve <directory>" turns this process into the service process and skips the
  // benchmark.
  if (argc == 3 && std::string(argv[1]) == "--serve") return ServeFromDirectory(argv[2]);
  // atoi gives 0 on non-numeric text, which the clamp turns into 100 (or 300 for labels).
  if (argc > 1) gValues = std::max(100, std::atoi(argv[1]));
  if (argc > 2) gLabels = std::max(300, std::atoi(argv[2]));
  std::printf("%-28s %10s %10s %14s %14s %7s %12s %12s %16s\n", "Database", "values", "labels",
              "service (v/s)", "direct (v/s)", "ratio", "pushes (s)", "thread (s)",
              "service peak (kB)");
  try {
    char pattern[] = "/tmp/kobservice-commit-bench-data.XXXXXX";
    const std::string data = mkdtemp(pattern);
    // The service's SQLite database and the floor's file floor_<pid>.db live in the same temporary
    // directory, which is removed afterwards.
    Run("SQLite", "<DBConnectString>" + data + "</DBConnectString>", [&](const Rows& rows) {
      return SqliteFloor(data + "/floor_" + std::to_string(getpid()) + ".db", rows);
    });
    std::filesystem::remove_all(data);
    if (const auto pg = dbkit::test::serverFromEnv(KOBConfig::kPostgreSQL)) {
      // KOB_TEST_PG serves as the libpq connection string for the floor's own connection.
      PGconn* connection = PQconnectdb(std::getenv("KOB_TEST_PG"));
      if (PQstatus(connection) != CONNECTION_OK) Die(PQerrorMessage(connection));
      const std::string keys = *kobbench::PostgreSQLKeys();
      const auto floor = [&](const Rows& rows) { return PgFloor(connection, rows); };
      Run("PostgreSQL, DBMaxInserts 1", keys + "<DBMaxInserts>1</DBMaxInserts>", floor);
      Run("PostgreSQL, DBMaxInserts 1000", keys + "<DBMaxInserts>1000</DBMaxInserts>", floor);
      PQfinish(connection);
    } else {
      std::printf("PostgreSQL: KOB_TEST_PG is not set\n");
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kobservice_commit_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
