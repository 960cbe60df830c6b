// Application database names that would reach outside their own file or
// schema are refused before anything is touched.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "root/databasename.h"
#include "zuvi/exception.h"

namespace {

// Sets only the client and the connect string; the SQLite tests below read an empty connect string
// as the current directory.
KOBConfig ConfigFor(int client, const std::wstring& connectString = L"") {
  KOBConfig config;
  config.client = client;
  config.DBConnectString = connectString;
  return config;
}

// An empty description from DatabaseNameProblem means the name is accepted, so any non-empty text
// counts as a refusal.
bool Refused(const std::wstring& name, const KOBConfig& config) {
  return !DatabaseNameProblem(name, config).empty();
}

TEST(DatabaseName, RefusedOnEveryDatabase) {
  // Each name here is refused on every client, while look-alikes such as pg, pgx_1, publicity and
  // sys2 pass, so matching must be exact (case-insensitive) or on the pg_ prefix.
  const wchar_t* const refused[] = {
      L"",
      L"a/b",
      L"/etc/x",
      L"a\\b",
      L"..",
      L"a..b",
      L"..x",
      L"a\nb",
      L"tab\tname",
      L"del\x7f",
      L"c1\x85",
      L"nul",  // NUL below
      L"public",
      L"PUBLIC",
      L"Public",
      L"information_schema",
      L"pg_catalog",
      L"mysql",
      L"MySQL",
      L"sys",
      L"performance_schema",
      L"dbo",
      L"pg_",
      L"PG_temp_3",
      L"pg_anything",
  };
  // The explicit length keeps the embedded NUL; building it from a pointer as in the list would
  // stop at the NUL, which is why the list holds only a placeholder.
  const std::wstring withNul(L"a\0b", 3);
  for (int client :
       {KOBConfig::kSQLite, KOBConfig::kPostgreSQL, KOBConfig::kMySQL, KOBConfig::kSQLServer}) {
    // SQLite's check resolves a file inside a directory, so it gets a real path; the other clients
    // just get a non-empty string.
    const KOBConfig config = ConfigFor(client, client == KOBConfig::kSQLite ? L"/tmp" : L"h@d");
    for (const wchar_t* name : refused) {
      if (std::wstring(name) == L"nul") continue;
      // The diagnostic narrows each wchar_t to a char, so non-ASCII names print garbled but the
      // check itself is unaffected.
      EXPECT_TRUE(Refused(name, config)) << client << " " << std::string(name, name + wcslen(name));
    }
    EXPECT_TRUE(Refused(withNul, config)) << client;
    // A lone high surrogate is not a valid character and must be refused even though it is one
    // unit long.
    EXPECT_TRUE(Refused(std::wstring(1, static_cast<wchar_t>(0xD800)), config)) << client;
    for (const wchar_t* name : {L"plan", L"Plan", L"Plan 2024", L"a.b", L"pg", L"pgx_1",
                                L"publicity", L"sys2", L"\u00e9t\u00e9", L"\U0001F600", L"x-y_z"})
      EXPECT_FALSE(Refused(name, config))
          << client << " " << std::string(name, name + wcslen(name));
  }
}

TEST(DatabaseName, LengthLimitsOfEachDatabase) {
  struct Case {
    int client;
    std::wstring longest;  // accepted; one character more is refused
    wchar_t more;
  };
  // Limits are counted in different units, for example 15 emoji of 4 UTF-8 bytes plus 3 letters
  // make PostgreSQL's 63 bytes, and 63 emoji of 2 UTF-16 units plus 2 make SQL Server's 128.
  const Case cases[] = {
      {KOBConfig::kSQLite, std::wstring(247, L'a'), L'a'},  // 247 + ".zeltodb" = 255 bytes
      {KOBConfig::kSQLite, std::wstring(123, L'\u00e9') + L"a", L'a'},  // 247 bytes of UTF-8
      {KOBConfig::kPostgreSQL, std::wstring(63, L'a'), L'a'},
      {KOBConfig::kPostgreSQL, std::wstring(31, L'\u00e9') + L"a", L'a'},  // 63 bytes
      {KOBConfig::kPostgreSQL, std::wstring(15, L'\U0001F600') + L"abc", L'a'},
      {KOBConfig::kMySQL, std::wstring(64, L'\u00e9'), L'a'},  // 64 characters
      {KOBConfig::kSQLServer, std::wstring(128, L'a'), L'a'},
      {KOBConfig::kSQLServer, std::wstring(63, L'\U0001F600') + L"ab", L'a'},  // 128 UTF-16 units
  };
  for (const Case& c : cases) {
    const KOBConfig config = ConfigFor(c.client, c.client == KOBConfig::kSQLite ? L"/tmp" : L"h@d");
    // The size printed is a count of wchar_t, not of the unit the limit uses.
    EXPECT_FALSE(Refused(c.longest, config)) << c.client << " " << c.longest.size();
    EXPECT_TRUE(Refused(c.longest + c.more, config)) << c.client << " " << c.longest.size();
  }
}

// SQLite: the file, symbolic links followed, must lie in the directory.
TEST(DatabaseName, SQLiteFileStaysInItsDirectory) {
  // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array.
  char pattern[] = "/tmp/kobname-test.XXXXXX";
  const std::string root = mkdtemp(pattern);
  const std::string dir = root + "/db";
  std::filesystem::create_directories(dir + "/sub");
  std::filesystem::create_directories(root + "/outside");
  std::ofstream(root + "/outside/x.zeltodb") << "";
  std::ofstream(dir + "/sub/y.zeltodb") << "";
  std::ofstream(dir + "/here.zeltodb") << "";
  // escape leaves the directory, dangling points outside at a file that does not exist, inner
  // stays within a subdirectory, and linkdir turns the whole outside directory into a link.
  std::filesystem::create_symlink(root + "/outside/x.zeltodb", dir + "/escape.zeltodb");
  std::filesystem::create_symlink(root + "/outside/none.zeltodb", dir + "/dangling.zeltodb");
  std::filesystem::create_symlink(dir + "/sub/y.zeltodb", dir + "/inner.zeltodb");
  std::filesystem::create_symlink(root + "/outside", root + "/linkdir");

  const KOBConfig config = ConfigFor(KOBConfig::kSQLite, std::wstring(dir.begin(), dir.end()));
  EXPECT_FALSE(Refused(L"here", config));
  // A file that does not exist yet is accepted, because it would be created inside the directory.
  EXPECT_FALSE(Refused(L"new", config));
  EXPECT_FALSE(Refused(L"inner", config));
  EXPECT_TRUE(Refused(L"escape", config));
  EXPECT_TRUE(Refused(L"dangling", config));

  // A configured directory that is itself a link: the file is resolved
  // against the resolved directory.
  const std::string linked = root + "/linkdir";
  const KOBConfig viaLink =
      ConfigFor(KOBConfig::kSQLite, std::wstring(linked.begin(), linked.end()));
  // x resolves to outside/x.zeltodb, which lies within the resolved configured directory.
  EXPECT_FALSE(Refused(L"x", viaLink));

  // The relative default directory is the current one.
  const std::filesystem::path previous = std::filesystem::current_path();
  // The working directory is process-wide; EXPECT failures do not return early, so it is restored
  // before the tree is removed.
  std::filesystem::current_path(dir);
  EXPECT_FALSE(Refused(L"here", ConfigFor(KOBConfig::kSQLite)));
  EXPECT_TRUE(Refused(L"escape", ConfigFor(KOBConfig::kSQLite)));
  std::filesystem::current_path(previous);
  std::filesystem::remove_all(root);
}

TEST(DatabaseName, RefusalIsUserError1010WithTheName) {
  try {
    CheckDatabaseName(L"../x", ConfigFor(KOBConfig::kPostgreSQL));
    // Reached only if no exception was thrown.
    FAIL();
  } catch (const ZUVI::UserException& e) {
    EXPECT_EQ(e.getErrorCode(), 1010);
    EXPECT_STREQ(e.whatW(), L"Invalid application database name ../x");
  }
  EXPECT_NO_THROW(CheckDatabaseName(L"x", ConfigFor(KOBConfig::kPostgreSQL)));
}

}  // namespace
