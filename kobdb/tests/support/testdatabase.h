// Test support: one application database per test on SQLite (a file in a
// temporary directory) or on a test server (a schema of its own, dropped at
// the end), a connected ApplicationDatabaseTemplate on it, and a second
// connection of the kit for building fixtures and reading the catalogue.
//
// Servers come from KOB_TEST_PG and KOB_TEST_MYSQL: a test on a server whose
// variable is unset is skipped with a message; one whose server cannot be
// reached fails.
#ifndef KOBDB_TESTS_SUPPORT_TESTDATABASE_H_
#define KOBDB_TESTS_SUPPORT_TESTDATABASE_H_

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dbkit/dbkit.h"
#include "kobdb/applicationdatabasetemplate.h"
#include "testing/databases.h"
#include "testing/logcapture.h"

namespace kobdbtest {

// The shared list of databases (testing/databases.h); those without a
// server are skipped in SetUp.
using kobtest::AllBackends;
using kobtest::Backend;
using kobtest::BackendName;
using kobtest::BackendParamName;

using Row = std::vector<std::wstring>;

// Wide text as UTF-8, for failure messages and log lines.
std::string Utf8(const std::wstring& text);

class BackendTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A new object on this test's application database, connected. Fails the
  // test when it cannot connect.
  std::unique_ptr<ApplicationDatabaseTemplate> Open(int quoteNames = 1,
                                                    const std::wstring& stringFieldType = L"text");
  // The ten tables made as the service makes them: in one transaction.
  void CreateSchema(ApplicationDatabaseTemplate& db);

  // Statements on the second connection; text parameters bound to :1, :2, ...
  void Exec(const std::wstring& sql, const std::vector<std::wstring>& params = {});
  std::vector<Row> Query(const std::wstring& sql, const std::vector<std::wstring>& params = {});

  // How many statements of the server's other connections whose text is
  // like `like` are under way: on PostgreSQL those that wait for a lock; on
  // MariaDB, which does not always list a waiting locking read as a lock
  // wait, any.
  int StatementsUnderWay(const std::wstring& like);

  // Catalogue of the test's database, read on the second connection.
  std::vector<std::wstring> Tables();
  std::vector<std::wstring> Indexes(const std::wstring& table);
  // (column, referenced table) of every foreign key of table.
  std::vector<std::pair<std::wstring, std::wstring>> ForeignKeys(const std::wstring& table);
  // (column, type, "null" or "not null") in column order.
  std::vector<Row> Columns(const std::wstring& table);

  int client() const { return client_; }
  const std::wstring& schema() const { return schema_; }
  const std::wstring& connectString() const { return connectString_; }
  const std::wstring& user() const { return user_; }
  const std::wstring& password() const { return password_; }

  std::unique_ptr<ApplicationDatabaseTemplate> db_;  // opened by SetUp

 private:
  int client_ = 0;
  std::wstring connectString_, user_, password_, schema_, dir_;
  std::unique_ptr<dbkit::Connection> raw_;
};

}  // namespace kobdbtest

#endif  // KOBDB_TESTS_SUPPORT_TESTDATABASE_H_
