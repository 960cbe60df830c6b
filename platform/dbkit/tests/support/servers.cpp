// Test helper: server arguments from the environment (see servers.h).
#include "dbkit_test/servers.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <random>
#include <sstream>

#include "dbkit/types.h"

namespace dbkit::test {
namespace {

// Each byte becomes one wide character of the same value, so only ASCII text keeps its meaning.
std::wstring widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }

}  // namespace

// Tokens are split on whitespace, a token without '=' is skipped, and a repeated key keeps its
// last value. A missing key reads as empty through kv[]. For example, "host=::1 port=5432
// dbname=d" gives "[::1]:5432@d".
ServerArgs fromKeywordString(const std::string& keywords, int client) {
  std::map<std::string, std::string> kv;
  std::istringstream in(keywords);
  std::string item;
  while (in >> item) {
    size_t eq = item.find('=');
    if (eq != std::string::npos) kv[item.substr(0, eq)] = item.substr(eq + 1);
  }
  ServerArgs args;
  args.client = client;
  std::string host = kv["host"];
  // Brackets keep an IPv6 host's colons apart from the port separator.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::string address = host;
  // Without a port, the text is just "H@D".
  if (!kv["port"].empty()) address += ":" + kv["port"];
  args.connectString = widen(address + "@" + kv["dbname"]);
  args.user = widen(kv["user"]);
  args.password = widen(kv["password"]);
  return args;
}

// Every back end not named here, SQLite included, maps to SQLiteClient.
int ClientOf(kobtest::Backend backend) {
  switch (backend) {
    case kobtest::Backend::PostgreSQL: return PostgreSQLClient;
    case kobtest::Backend::MySQL: return MySQLClient;
    case kobtest::Backend::ODBC: return SQLServerClient;
    default: return SQLiteClient;
  }
}

// The ODBC value is taken whole as the connect string, with no user or password. The other back
// ends go through the keyword parser.
std::optional<ServerArgs> serverFromEnv(kobtest::Backend backend) {
  const char* name = kobtest::BackendVariable(backend);
  const char* value = name != nullptr ? std::getenv(name) : nullptr;
  if (value == nullptr || *value == 0) return std::nullopt;
  const int client = ClientOf(backend);
  ServerArgs args;
  if (backend == kobtest::Backend::ODBC) {
    args.client = client;
    args.connectString = widen(value);
  } else {
    args = fromKeywordString(value, client);
  }
  // This is set last because fromKeywordString returns a fresh ServerArgs that replaces args
  // whole.
  args.envName = name;
  return args;
}

// SQLite is skipped, so SQLiteClient and unknown codes give nullopt. The first matching back end
// of KitBackends wins.
std::optional<ServerArgs> serverFromEnv(int client) {
  for (const kobtest::Backend backend : kobtest::KitBackends())
    if (backend != kobtest::Backend::SQLite && ClientOf(backend) == client)
      return serverFromEnv(backend);
  return std::nullopt;
}

// The atomic counter gives concurrent calls distinct numbers. The salt, drawn once per process and
// below 100000, separates runs that reuse a pid, giving names like "dbkit_sqlite_4711_3_52817".
std::string uniqueName(const std::string& prefix) {
  static std::atomic<int> counter{0};
  static const unsigned salt = std::random_device{}() % 100000;
  return prefix + "_" + std::to_string(getpid()) + "_" + std::to_string(++counter) + "_" +
         std::to_string(salt);
}

}  // namespace dbkit::test
