// The databases tests run over; see databases.h.
#include "testing/databases.h"

#include <cstdlib>

namespace kobtest {

// Any backend not named here, SQLite among them, is called "SQLite".
std::string BackendName(Backend backend) {
  switch (backend) {
    case Backend::PostgreSQL: return "PostgreSQL";
    case Backend::MySQL: return "MySQL";
    case Backend::ODBC: return "ODBC";
    default: return "SQLite";
  }
}

// nullptr means the backend needs no environment variable.
const char* BackendVariable(Backend backend) {
  switch (backend) {
    case Backend::PostgreSQL: return "KOB_TEST_PG";
    case Backend::MySQL: return "KOB_TEST_MYSQL";
    case Backend::ODBC: return "KOB_TEST_ODBC";
    default: return nullptr;
  }
}

// A backend without a variable is always available; the others are available only when their
// variable is set and not empty.
bool Available(Backend backend) {
  const char* variable = BackendVariable(backend);
  if (variable == nullptr) return true;
  const char* value = std::getenv(variable);
  return value != nullptr && *value != 0;
}

// ODBC is left out here; KitBackends adds it.
std::vector<Backend> AllBackends() { return {Backend::SQLite, Backend::PostgreSQL, Backend::MySQL}; }

std::vector<Backend> KitBackends() {
  std::vector<Backend> backends = AllBackends();
  backends.push_back(Backend::ODBC);
  return backends;
}

}  // namespace kobtest
