// How the kit reads server connect strings.
#include <gtest/gtest.h>

#include "backend.h"

namespace dbkit::detail {
namespace {

// The result tells whether an '@' was present. The text splits at the first '@', so "host@db@x"
// gives database "db@x". Brackets are removed from an IPv6 host, and a port is taken after the ':'
// that follows them. A socket path stays whole.
TEST(ConnectStringTest, ServerAddressSplitsIntoHostPortAndDatabase) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
    const char* database;
    bool at;
  };
  const Case cases[] = {
      {"db.example.org@plans", "db.example.org", "", "plans", true},
      {"127.0.0.1:5433@kobtest", "127.0.0.1", "5433", "kobtest", true},
      {"[::1]:3306@kob", "::1", "3306", "kob", true},
      {"[fe80::1]@kob", "fe80::1", "", "kob", true},
      {"/run/mysqld/mysqld.sock@kob", "/run/mysqld/mysqld.sock", "", "kob", true},
      {"@kob", "", "", "kob", true},
      {"host@db@x", "host", "", "db@x", true},
      {"justhost", "justhost", "", "", false},
  };
  for (const auto& c : cases) {
    std::string host, port, database;
    EXPECT_EQ(splitServerAddress(c.in, host, port, database), c.at) << c.in;
    EXPECT_EQ(host, c.host) << c.in;
    EXPECT_EQ(port, c.port) << c.in;
    EXPECT_EQ(database, c.database) << c.in;
  }
}

// Each value is wrapped in braces with every '}' doubled, so ';' or '}' in a password cannot end
// the value and add attributes. A ':' port becomes ',' port. A text holding '=' is passed through
// with ';' added, and a bare name becomes a DSN.
TEST(ConnectStringTest, OdbcCredentialsCannotAddAttributes) {
  std::map<std::wstring, std::wstring> options{{L"ODBC.DRIVER", L"Test Driver"}};
  ConnectArgs args;
  args.options = &options;
  args.connectString = "sqlhost,1433@Plans";  // a comma port stays in the host
  args.user = "sa";
  // The final '}' doubles to '}}', and the closing brace makes the '}}}' that is expected.
  args.password = "pw;Trusted_Connection=yes}";
  EXPECT_EQ(odbcConnectionString(args),
            "Driver={Test Driver};Server={sqlhost,1433};Database={Plans};UID={sa};"
            "PWD={pw;Trusted_Connection=yes}}};");
  args.connectString = "sqlhost:1500@Plans";
  args.user.clear();
  args.password.clear();
  EXPECT_EQ(odbcConnectionString(args),
            "Driver={Test Driver};Server={sqlhost,1500};Database={Plans};");
  args.connectString = "Driver={PostgreSQL Unicode};Server=h";
  EXPECT_EQ(odbcConnectionString(args), "Driver={PostgreSQL Unicode};Server=h;");
  args.connectString = "MyDsn";
  EXPECT_EQ(odbcConnectionString(args), "DSN={MyDsn};");
}

}  // namespace
}  // namespace dbkit::detail
