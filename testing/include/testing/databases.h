// The databases that table-driven tests run over, one list for every suite:
// SQLite always (a file of the test's own), and the test servers that
// ./dev.sh test starts when their variables name them (KOB_TEST_PG,
// KOB_TEST_MYSQL; KOB_TEST_ODBC for the kit's ODBC back end, through the
// PostgreSQL server's driver). A test on a server whose variable is unset
// skips; one whose server cannot be reached fails.
//
// The kit's client codes of the back ends are not here (the test kit does
// not depend on the database kit): dbkit::test::ClientOf maps them.
#ifndef TESTING_DATABASES_H_
#define TESTING_DATABASES_H_

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kobtest {

enum class Backend { SQLite, PostgreSQL, MySQL, ODBC };

// "SQLite", "PostgreSQL", "MySQL", "ODBC": the last part of the name of
// every test instantiated over the list.
std::string BackendName(Backend backend);
// The variable that names the back end's test server; null for SQLite.
const char* BackendVariable(Backend backend);
// Whether the back end can run here: SQLite always, a server when its
// variable is set and not empty.
bool Available(Backend backend);
// The databases the database layer and the service run over: SQLite,
// PostgreSQL, MySQL.
std::vector<Backend> AllBackends();
// The kit's own back ends: AllBackends and ODBC.
std::vector<Backend> KitBackends();

// Test output names the database rather than printing its bytes.
inline void PrintTo(Backend backend, std::ostream* os) { *os << BackendName(backend); }
// The parameter name printer of suites instantiated over a list of these.
inline std::string BackendParamName(const ::testing::TestParamInfo<Backend>& info) {
  return BackendName(info.param);
}

}  // namespace kobtest

#endif  // TESTING_DATABASES_H_
