// Test support: see testdatabase.h.
#include "testdatabase.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>

#include "common/ucstransformer.h"
#include "dbkit_test/servers.h"

namespace kobdbtest {
namespace {

// Copies each char into a wchar_t without decoding, so it is exact only for ASCII text such as the
// generated schema name and the temporary path.
std::wstring Widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }

}  // namespace

// If the transformer cannot open "UTF-8", the result is an empty string.
std::string Utf8(const std::wstring& text) {
  Common::UCSTransformer utf8;
  std::string out;
  if (utf8.open("UTF-8")) utf8.encodeTo(text, out);
  return out;
}

// Order matters here. The schema name and the second connection come first, then the connect
// string for the backend, then the raw connect, and only then db_ through Open, which needs
// connectString_, user_ and password_.
void BackendTest::SetUp() {
  client_ = dbkit::test::ClientOf(GetParam());
  schema_ = Widen(dbkit::test::uniqueName("kobdb"));
  raw_ = std::make_unique<dbkit::Connection>();
  if (client_ == dbkit::SQLiteClient) {
    // mkdtemp overwrites the XXXXXX in place, so the pattern has to be a writable array. The
    // database file inside is named after the schema.
    char pattern[] = "/tmp/kobdb-test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = Widen(pattern);
    connectString_ = dir_ + L"/" + schema_ + L".zeltodb";
  } else {
    const auto server = dbkit::test::serverFromEnv(GetParam());
    if (!server) {
      // GTEST_SKIP returns from SetUp, leaving raw_ unconnected and db_ empty; TearDown checks
      // isConnected for this reason.
      GTEST_SKIP() << kobtest::BackendVariable(GetParam()) << " is not set: no "
                   << BackendName(GetParam()) << " server to test against";
    }
    connectString_ = server->connectString;
    user_ = server->user;
    password_ = server->password;
  }
  try {
    raw_->connect(connectString_, user_, password_, client_);
  } catch (const dbkit::Exception& e) {
    // With raw_ reset, TearDown does not try to drop the schema. FAIL returns, so db_ is never
    // opened.
    raw_.reset();
    FAIL() << "cannot reach the " << BackendName(GetParam()) << " test database: " << e.what();
  }
  db_ = Open();
}

void BackendTest::TearDown() {
  // db_ is released before the schema is dropped on the second connection.
  db_.reset();
  // A test skipped for want of a server never connected.
  if (raw_ && raw_->isConnected() && client_ != dbkit::SQLiteClient) {
    try {
      // MySQL delimits the schema with backticks, the others with double quotes. On PostgreSQL,
      // cascade drops the schema together with its tables.
      const std::wstring quoted =
          client_ == dbkit::MySQLClient ? L"`" + schema_ + L"`" : L"\"" + schema_ + L"\"";
      dbkit::Command drop(*raw_, L"drop schema if exists " + quoted +
                                     (client_ == dbkit::PostgreSQLClient ? L" cascade" : L""));
      drop.execute();
    } catch (const dbkit::Exception& e) {
      // A cleanup error is recorded as a non-fatal failure, so raw_ and the temporary directory
      // are still released.
      ADD_FAILURE() << "cleaning up: " << e.what();
    }
  }
  raw_.reset();
  // dir_ is set only for SQLite. Removing it deletes the database file along with it.
  if (!dir_.empty()) std::filesystem::remove_all(std::filesystem::path(dir_));
}

std::unique_ptr<ApplicationDatabaseTemplate> BackendTest::Open(
    int quoteNames, const std::wstring& stringFieldType) {
  auto db = std::make_unique<ApplicationDatabaseTemplate>(connectString_, schema_, user_, password_,
                                                          client_, stringFieldType, quoteNames);
  // A failed Connect is non-fatal, and the object is returned anyway.
  if (db->Connect(L"/opt/kob/") != 1)
    ADD_FAILURE() << "Connect failed: " << Utf8(db->getErrorMessage());
  return db;
}

void BackendTest::CreateSchema(ApplicationDatabaseTemplate& db) {
  // These are ASSERTs in a void helper: a failure returns from the helper only, not from the
  // calling test.
  ASSERT_EQ(db.BeginTransaction(), 1);
  ASSERT_EQ(db.CreateRevisionSupportObjects(), 1) << Utf8(db.getErrorMessage());
  ASSERT_EQ(db.CommitTransaction(), 1) << Utf8(db.getErrorMessage());
}

void BackendTest::Exec(const std::wstring& sql, const std::vector<std::wstring>& params) {
  // Runs the statement through Query and discards any rows.
  Query(sql, params);
}

int BackendTest::StatementsUnderWay(const std::wstring& like) {
  // On PostgreSQL, only other sessions' statements waiting for a lock are counted. The other query
  // skips this connection's own entry in the process list. like is bound to :1, and the single
  // count cell is parsed with stoi.
  const std::wstring sql =
      client() == dbkit::PostgreSQLClient
          ? L"select count(*) from pg_stat_activity where wait_event_type = 'Lock' and query "
            L"like :1"
          : L"select count(*) from information_schema.processlist where id <> connection_id() "
            L"and info like :1";
  return std::stoi(Query(sql, {like}).at(0).at(0));
}

std::vector<Row> BackendTest::Query(const std::wstring& sql,
                                    const std::vector<std::wstring>& params) {
  std::vector<Row> rows;
  dbkit::Command command(*raw_, sql);
  // Parameters are bound by 1-based position, all as text: params[0] goes to :1.
  for (std::size_t i = 0; i < params.size(); ++i)
    command.param(static_cast<int>(i) + 1).setText(params[i]);
  command.execute();
  while (command.fetchNext()) {
    Row row;
    // The number of columns is not asked for. Fields are read from 1 upward until field() throws,
    // so each row holds every column as text.
    for (int n = 1;; ++n) {
      try {
        row.push_back(command.field(n).asText());
      } catch (const dbkit::Exception&) {
        break;
      }
    }
    rows.push_back(row);
  }
  return rows;
}

namespace {

std::vector<std::wstring> FirstColumn(const std::vector<Row>& rows) {
  std::vector<std::wstring> out;
  for (const auto& row : rows) out.push_back(row.at(0));
  // Sorted so that comparisons do not depend on the order the catalogue lists rows in.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::vector<std::wstring> BackendTest::Tables() {
  // SQLite keeps one file per test, so its tables come from sqlite_master. The servers are
  // filtered by this test's schema.
  if (client_ == dbkit::SQLiteClient)
    return FirstColumn(Query(L"select name from sqlite_master where type='table'"));
  return FirstColumn(
      Query(L"select table_name from information_schema.tables where table_schema=:1", {schema_}));
}

std::vector<std::wstring> BackendTest::Indexes(const std::wstring& table) {
  switch (client_) {
    case dbkit::SQLiteClient:
      return FirstColumn(Query(L"select name from pragma_index_list(:1)", {table}));
    case dbkit::PostgreSQLClient:
      return FirstColumn(
          Query(L"select indexname from pg_indexes where schemaname=:1 and tablename=:2",
                {schema_, table}));
    // MySQL's statistics view has one row per column of an index, hence distinct.
    default:
      return FirstColumn(
          Query(L"select distinct index_name from information_schema.statistics "
                L"where table_schema=:1 and table_name=:2",
                {schema_, table}));
  }
}

std::vector<std::pair<std::wstring, std::wstring>> BackendTest::ForeignKeys(
    const std::wstring& table) {
  std::vector<Row> rows;
  switch (client_) {
    case dbkit::SQLiteClient:
      // One pair per key column, so a key of two columns gives two pairs. The result is sorted.
      rows = Query(L"select \"from\", \"table\" from pragma_foreign_key_list(:1)", {table});
      break;
    case dbkit::PostgreSQLClient:
      rows = Query(
          L"select kcu.column_name, ccu.table_name from information_schema.table_constraints tc "
          L"join information_schema.key_column_usage kcu on tc.constraint_name = "
          L"kcu.constraint_name "
          L"and tc.constraint_schema = kcu.constraint_schema "
          L"join information_schema.constraint_column_usage ccu on tc.constraint_name = "
          L"ccu.constraint_name "
          L"and tc.constraint_schema = ccu.constraint_schema "
          L"where tc.constraint_type = 'FOREIGN KEY' and tc.table_schema = :1 and tc.table_name = "
          L":2",
          {schema_, table});
      break;
    default:
      rows = Query(
          L"select column_name, referenced_table_name from information_schema.key_column_usage "
          L"where table_schema = :1 and table_name = :2 and referenced_table_name is not null",
          {schema_, table});
  }
  std::vector<std::pair<std::wstring, std::wstring>> keys;
  for (const auto& row : rows) keys.emplace_back(row.at(0), row.at(1));
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::vector<Row> BackendTest::Columns(const std::wstring& table) {
  if (client_ == dbkit::SQLiteClient)
    return Query(
        L"select name, type, case when \"notnull\" = 1 or pk > 0 then 'not null' else 'null' end "
        L"from pragma_table_info(:1) order by cid",
        {table});
  // PostgreSQL's data_type has no length, while MySQL's column_type includes it.
  const std::wstring type = client_ == dbkit::PostgreSQLClient ? L"data_type" : L"column_type";
  return Query(L"select column_name, " + type +
                   L", case when is_nullable = 'NO' then 'not null' else 'null' end "
                   L"from information_schema.columns where table_schema = :1 and table_name = :2 "
                   L"order by ordinal_position",
               {schema_, table});
}

}  // namespace kobdbtest
