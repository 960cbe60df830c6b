// Inserts per second of 100 000 rows, in one transaction with a prepared
// statement and bound parameters, through the kit and directly through the
// client library, into a key-value table (two text columns) and a 5-column
// table. SQLite always; PostgreSQL when KOB_TEST_PG is set.
//
// Usage: dbkit_insert_bench [rows] [rounds]   (the best round is printed)
#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "dbkit/dbkit.h"
#include "dbkit_test/servers.h"

namespace {

using Clock = std::chrono::steady_clock;

// Rows per pass and rounds per comparison; main may set both from its arguments, never below 1.
int gRows = 100000;
int gRounds = 3;

// Reports to stderr and ends the process with status 1; no table or file is cleaned up on this
// path.
void die(const std::string& what) {
  std::fprintf(stderr, "dbkit_insert_bench: %s\n", what.c_str());
  std::exit(1);
}

// Widens byte by byte, so it holds only for ASCII text such as the SQL and paths here.
std::wstring W(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// prefix followed by n in decimal, into out (reusing its storage): the wide
// counterpart of the std::to_string calls of the direct passes, without the
// locale-aware formatting of std::to_wstring.
void numbered(std::wstring& out, const wchar_t* prefix, int n) {
  out.assign(prefix);
  char digits[16];
  // to_chars writes no terminator, so append takes the range up to r.ptr; 16 chars hold any 32-bit
  // int, the longest being 11. L"key-" and 42 give L"key-42".
  auto r = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, r.ptr);
}

// Runs one insert pass (which prepares its own tables) and returns rows/s.
double timed(const std::function<void()>& pass) {
  auto start = Clock::now();
  pass();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Rows per second of the whole pass, including prepare and commit; 100000 rows in 0.5 s give
  // 200000.
  return gRows / seconds;
}

// --- through the kit -------------------------------------------------------

void kitExec(dbkit::Connection& c, const std::string& sql) {
  dbkit::Command cmd(c, W(sql));
  cmd.execute();
}

void kitKeyValue(dbkit::Connection& c, const std::string& table) {
  // Auto-commit off puts the rows in one transaction, matching the BEGIN and COMMIT of the direct
  // passes.
  c.setAutoCommit(false);
  dbkit::Command cmd(c, W("insert into " + table + " values (:1, :2)"));
  // Prepared once; each row then only sets parameters and executes, like the bound statements of
  // the direct passes.
  cmd.prepare();
  std::wstring key, value;
  for (int i = 0; i < gRows; ++i) {
    // numbered reuses the storage of key and value, so once they have grown, the loop allocates no
    // new text.
    numbered(key, L"key-", i);
    numbered(value, L"value of row ", i);
    cmd.param(1).setText(key);
    cmd.param(2).setText(value);
    cmd.execute();
  }
  c.setAutoCommit(true);
}

void kitFiveColumns(dbkit::Connection& c, const std::string& table) {
  c.setAutoCommit(false);
  dbkit::Command cmd(c, W("insert into " + table + " values (:1, :2, :3, :4, :5)"));
  cmd.prepare();
  std::wstring name;
  for (int i = 0; i < gRows; ++i) {
    numbered(name, L"name ", i);
    cmd.param(1).setInt(i);
    cmd.param(2).setText(name);
    // Row 6 gives 6, "name 6", 1.5, "element", 6; row 7 ends with 0.
    cmd.param(3).setDouble(i * 0.25);
    cmd.param(4).setText(L"element");
    cmd.param(5).setInt(i % 7);
    cmd.execute();
  }
  c.setAutoCommit(true);
}

// --- SQLite directly -------------------------------------------------------

void sqliteExec(sqlite3* db, const std::string& sql) {
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
    die(sqlite3_errmsg(db));
}

void sqliteInsert(sqlite3* db, const std::string& sql,
                  const std::function<void(sqlite3_stmt*, int, std::string&, std::string&)>& bind) {
  // IMMEDIATE takes the write lock at once, and the whole pass is one transaction up to the COMMIT
  // below.
  sqliteExec(db, "BEGIN IMMEDIATE");
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK)
    die(sqlite3_errmsg(db));
  // SQLITE_STATIC means SQLite reads the bound text without copying it, so a and b live outside
  // the loop and stay unchanged until the next bind.
  std::string a, b;
  for (int i = 0; i < gRows; ++i) {
    bind(s, i, a, b);
    if (sqlite3_step(s) != SQLITE_DONE) die(sqlite3_errmsg(db));
    // Reset rewinds the statement for the next row; the bindings are replaced by the next call of
    // bind.
    sqlite3_reset(s);
  }
  sqlite3_finalize(s);
  sqliteExec(db, "COMMIT");
}

void sqliteKeyValue(sqlite3* db, const std::string& table) {
  sqliteInsert(db, "insert into " + table + " values (?1, ?2)",
               [](sqlite3_stmt* s, int i, std::string& a, std::string& b) {
                 a = "key-" + std::to_string(i);
                 b = "value of row " + std::to_string(i);
                 sqlite3_bind_text(s, 1, a.data(), static_cast<int>(a.size()), SQLITE_STATIC);
                 sqlite3_bind_text(s, 2, b.data(), static_cast<int>(b.size()), SQLITE_STATIC);
               });
}

void sqliteFiveColumns(sqlite3* db, const std::string& table) {
  sqliteInsert(db, "insert into " + table + " values (?1, ?2, ?3, ?4, ?5)",
               [](sqlite3_stmt* s, int i, std::string& a, std::string&) {
                 a = "name " + std::to_string(i);
                 sqlite3_bind_int(s, 1, i);
                 sqlite3_bind_text(s, 2, a.data(), static_cast<int>(a.size()), SQLITE_STATIC);
                 sqlite3_bind_double(s, 3, i * 0.25);
                 // The literal has 7 bytes and is passed without its terminator; it lives for the
                 // whole program, as SQLITE_STATIC needs.
                 sqlite3_bind_text(s, 4, "element", 7, SQLITE_STATIC);
                 sqlite3_bind_int(s, 5, i % 7);
               });
}

// --- PostgreSQL directly ---------------------------------------------------

void pgExec(PGconn* pg, const std::string& sql) {
  PGresult* r = PQexec(pg, sql.c_str());
  if (PQresultStatus(r) != PGRES_COMMAND_OK) die(PQerrorMessage(pg));
  PQclear(r);
}

void pgInsert(PGconn* pg, const std::string& sql, int params,
              const std::function<void(int, std::string*)>& make) {
  // Serializable matches the isolation level that runPostgreSQL sets on the kit connection, so
  // both passes run under the same level.
  pgExec(pg, "BEGIN ISOLATION LEVEL SERIALIZABLE");
  // A server-side statement with the server inferring parameter types; the DEALLOCATE at the end
  // frees the name so the next pass can prepare it again.
  PGresult* r = PQprepare(pg, "bench_insert", sql.c_str(), params, nullptr);
  if (PQresultStatus(r) != PGRES_COMMAND_OK) die(PQerrorMessage(pg));
  PQclear(r);
  // Five slots cover the widest statement; the key-value pass fills only the first two.
  std::string texts[5];
  const char* values[5];
  for (int i = 0; i < gRows; ++i) {
    make(i, texts);
    for (int k = 0; k < params; ++k) values[k] = texts[k].c_str();
    // Every parameter is sent as text (no lengths or formats given), so numbers travel as decimal
    // strings.
    r = PQexecPrepared(pg, "bench_insert", params, values, nullptr, nullptr, 0);
    if (PQresultStatus(r) != PGRES_COMMAND_OK) die(PQerrorMessage(pg));
    PQclear(r);
  }
  pgExec(pg, "COMMIT");
  pgExec(pg, "DEALLOCATE bench_insert");
}

void pgKeyValue(PGconn* pg, const std::string& table) {
  pgInsert(pg, "insert into " + table + " values ($1, $2)", 2, [](int i, std::string* t) {
    t[0] = "key-" + std::to_string(i);
    t[1] = "value of row " + std::to_string(i);
  });
}

void pgFiveColumns(PGconn* pg, const std::string& table) {
  pgInsert(pg, "insert into " + table + " values ($1, $2, $3, $4, $5)", 5,
           [](int i, std::string* t) {
             t[0] = std::to_string(i);
             t[1] = "name " + std::to_string(i);
             char buf[32];
             // %.17g gives enough digits to read back the same double; row 3 gives "0.75".
             std::snprintf(buf, sizeof buf, "%.17g", i * 0.25);
             t[2] = buf;
             t[3] = "element";
             t[4] = std::to_string(i % 7);
           });
}

// --- the runs --------------------------------------------------------------

const char* kKeyValueDdl = " (key_ varchar(255) not null primary key, value text)";
const char* kFiveDdl = " (a integer, b varchar(200), c double precision, d varchar(50), e integer)";

void report(const char* backend, const char* table, double kit, double direct) {
  // The last column is kit over direct throughput: 80000 against 100000 rows/s prints 0.80, and
  // below 1 the kit is slower.
  std::printf("%-11s %-10s %12.0f %12.0f %8.2f\n", backend, table, kit, direct, kit / direct);
  std::fflush(stdout);
}

// Each round recreates the tables, so every pass inserts into empty ones.
template <typename Kit, typename Direct, typename Reset>
void compare(const char* backend, const char* table, Reset reset, Kit kit, Direct direct) {
  // The best rows/s of each side over all rounds is reported, not the mean.
  double bestKit = 0, bestDirect = 0;
  for (int round = 0; round < gRounds; ++round) {
    // Alternate which one goes first, so neither always meets a warmer server.
    for (int k = 0; k < 2; ++k) {
      reset();
      // Round 0 runs direct then kit, round 1 kit then direct; each side runs once per round, each
      // after its own reset.
      if ((round + k) % 2 == 0) {
        bestDirect = std::max(bestDirect, timed(direct));
      } else {
        bestKit = std::max(bestKit, timed(kit));
      }
    }
  }
  report(backend, table, bestKit, bestDirect);
}

void runSQLite() {
  std::string path = "/tmp/" + dbkit::test::uniqueName("dbkit_bench") + ".db";
  dbkit::Connection kit;
  kit.connect(W(path), L"", L"", dbkit::SQLiteClient);
  // WAL mode is stored in the database file, so the direct connection opened next uses it too.
  kitExec(kit, "pragma journal_mode = WAL");
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("cannot open " + path);
  auto reset = [&](const char* name, const char* ddl) {
    // Both sides get their tables dropped and created through the kit connection; name and ddl are
    // copied into the closure, kit is referenced.
    return [&kit, name, ddl] {
      kitExec(kit, std::string("drop table if exists ") + name);
      kitExec(kit, std::string("create table ") + name + ddl);
    };
  };
  compare(
      "SQLite", "key-value", reset("kv", kKeyValueDdl), [&] { kitKeyValue(kit, "kv"); },
      [&] { sqliteKeyValue(db, "kv"); });
  compare(
      "SQLite", "5-column", reset("five", kFiveDdl), [&] { kitFiveColumns(kit, "five"); },
      [&] { sqliteFiveColumns(db, "five"); });
  sqlite3_close(db);
  kit.disconnect();
  // WAL mode leaves -wal and -shm files beside the database; all three are removed.
  for (const char* suffix : {"", "-wal", "-shm"}) std::remove((path + suffix).c_str());
}

void runPostgreSQL() {
  auto args = dbkit::test::serverFromEnv(dbkit::PostgreSQLClient);
  // Without a server in the environment, the PostgreSQL rows are skipped and the run still ends
  // with status 0.
  if (!args) {
    std::printf("PostgreSQL  (KOB_TEST_PG not set: skipped)\n");
    return;
  }
  dbkit::Connection kit;
  kit.connect(args->connectString, args->user, args->password, args->client);
  kit.setIsolationLevel(dbkit::IsolationLevel::Serializable);
  // The direct connection takes KOB_TEST_PG as its connection string, the same variable whose
  // absence skips this part.
  PGconn* pg = PQconnectdb(std::getenv("KOB_TEST_PG"));
  if (PQstatus(pg) != CONNECTION_OK) die(PQerrorMessage(pg));
  // Unique table names keep this run's tables apart from any others in the same database.
  std::string kv = dbkit::test::uniqueName("bench_kv");
  std::string five = dbkit::test::uniqueName("bench_five");
  auto reset = [&](const std::string& name, const char* ddl) {
    return [&kit, name, ddl] {
      kitExec(kit, "drop table if exists " + name);
      kitExec(kit, "create table " + name + ddl);
    };
  };
  compare(
      "PostgreSQL", "key-value", reset(kv, kKeyValueDdl), [&] { kitKeyValue(kit, kv); },
      [&] { pgKeyValue(pg, kv); });
  compare(
      "PostgreSQL", "5-column", reset(five, kFiveDdl), [&] { kitFiveColumns(kit, five); },
      [&] { pgFiveColumns(pg, five); });
  // The database outlives the run, so the tables are dropped here; a die on the way leaves them
  // behind.
  kitExec(kit, "drop table " + kv);
  kitExec(kit, "drop table " + five);
  PQfinish(pg);
}

}  // namespace

int main(int argc, char** argv) {
  // A non-numeric or non-positive argument becomes 1 through max.
  if (argc > 1) gRows = std::max(1, std::atoi(argv[1]));
  if (argc > 2) gRounds = std::max(1, std::atoi(argv[2]));
  std::printf("%d rows per pass, one transaction, best of %d rounds (rows/s)\n", gRows, gRounds);
  std::printf("%-11s %-10s %12s %12s %8s\n", "database", "table", "kit", "direct", "kit/dir");
  // Only kit errors arrive here as exceptions; the direct client calls report theirs through die.
  try {
    runSQLite();
    runPostgreSQL();
  } catch (const dbkit::Exception& e) {
    die(e.what());
  }
  return 0;
}
