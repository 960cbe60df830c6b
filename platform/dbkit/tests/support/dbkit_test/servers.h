// Test helper: the kit connect arguments of the database servers that
// ./dev.sh test starts, taken from KOB_TEST_PG, KOB_TEST_MYSQL and
// KOB_TEST_ODBC, and the kit's client code of each database of the shared
// list (testing/databases.h). Tests skip a back end whose variable is unset
// and fail when a set one cannot be reached.
#ifndef DBKIT_TEST_SERVERS_H_
#define DBKIT_TEST_SERVERS_H_

#include <optional>
#include <string>

#include "testing/databases.h"

namespace dbkit::test {

// The kit's client code of the back end (ODBC: SQLServerClient, the kit's
// ODBC back end).
int ClientOf(kobtest::Backend backend);

struct ServerArgs {
  std::string envName;         // the variable the arguments came from
  int client = 0;              // dbkit client code
  std::wstring connectString;  // for Connection::connect
  std::wstring user;
  std::wstring password;
};

// Arguments for a libpq keyword string "host=H port=P dbname=D user=U
// password=W" (the form of KOB_TEST_PG and KOB_TEST_MYSQL): connect string
// "H:P@D", user U, password W.
ServerArgs fromKeywordString(const std::string& keywords, int client);

// The server of the back end, from its variable (kobtest::BackendVariable;
// KOB_TEST_ODBC holds the ODBC connection string as it is); nullopt when the
// variable is unset or empty, and for SQLite.
std::optional<ServerArgs> serverFromEnv(kobtest::Backend backend);
// The same by client code (PostgreSQLClient, MySQLClient, SQLServerClient:
// ODBC); nullopt for other codes.
std::optional<ServerArgs> serverFromEnv(int client);

// A name unique to this process and call, for tables of one test run
// ("prefix_<pid>_<n>_<random>").
std::string uniqueName(const std::string& prefix);

}  // namespace dbkit::test

#endif  // DBKIT_TEST_SERVERS_H_
