// The configuration file: a missing one, broken ones and bad values, keys,
// numbers, the two refused texts, connect strings, and the one service
// object of NewKOBService.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libkobservice/newkobservice.h"
#include "support/kobconfig.h"
#include "root/kobservice.h"
#include "testing/logcapture.h"
#include "zuvi/exception.h"

namespace {

// Fixture that gives each test a fresh directory under /tmp, with KOBConfig.xml written into it,
// and removes the directory after the test.
class ConfigFile : public ::testing::Test {
 protected:
  ConfigFile() {
    // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array and not a
    // string literal.
    char pattern[] = "/tmp/kobconfig-test.XXXXXX";
    // The trailing slash matters: the expected messages join dir_ and "KOBConfig.xml" directly, as
    // in "/tmp/kobconfig-test.ab12Cd/KOBConfig.xml".
    dir_ = std::string(mkdtemp(pattern)) + "/";
  }
  // remove_all also removes a KOBConfig.xml that a case made as a directory.
  ~ConfigFile() override { std::filesystem::remove_all(dir_); }

  // The ofstream is a temporary, so it is flushed and closed at the end of this statement, before
  // any Load reads the file; each call truncates the earlier text.
  void Write(const std::string& text) { std::ofstream(dir_ + "KOBConfig.xml") << text; }
  // Loads `text` as the file into a fresh configuration.
  KOBConfig Loaded(const std::string& text, bool* result = nullptr) {
    Write(text);
    KOBConfig config;
    // The configuration is returned even when Load returns false, so a test can check which
    // defaults survived; `result` is optional and is filled only when given.
    const bool loaded = config.Load(Dir());
    if (result) *result = loaded;
    return config;
  }
  // Widens each byte into one wchar_t, which keeps the path as it is only because the mkdtemp
  // pattern is ASCII.
  std::wstring Dir() const { return std::wstring(dir_.begin(), dir_.end()); }

  std::string dir_;
};

// A missing file is not an error: Load returns false, logs one info line naming the path, and
// every field keeps the default checked below.
TEST_F(ConfigFile, AMissingFileKeepsTheDefaultsAndSaysWhereItLooked) {
  kobtest::LogCapture log("KOBService.Config", log4cxx::Level::getInfo());
  KOBConfig config;
  EXPECT_FALSE(config.Load(Dir()));
  EXPECT_EQ(log.messages(), std::vector<std::string>{"No configuration file " + dir_ +
                                                     "KOBConfig.xml: the defaults apply"});
  EXPECT_FALSE(config.loaded);
  EXPECT_EQ(config.client, KOBConfig::kSQLite);
  EXPECT_EQ(config.ListenPort, 19999);
  EXPECT_EQ(config.DBConnectString, L"");
  EXPECT_EQ(config.DBStringFieldType, L"text");
  EXPECT_EQ(config.DBMaxInserts, 1);
  EXPECT_EQ(config.QuoteTableNames, 1);
  EXPECT_EQ(config.DBMaxConnections, 32);
  EXPECT_EQ(config.DBConnectionWait, 10000);
  EXPECT_EQ(config.MaxOpenDatabases, 64);
  EXPECT_EQ(config.MaxCommitChanges, 8388608);
  EXPECT_EQ(config.MaxCommitBytes, 268435456);
  EXPECT_EQ(config.PeerMemoryBudget, 1024);
  EXPECT_FALSE(config.tokenMarkersConfigured);
  // With SQLite and an empty connect string, the database is a bare file name: the name plus
  // ".zeltodb".
  EXPECT_EQ(config.GetConnectString(L"Plan"), L"Plan.zeltodb");
}

// A file that is there but broken refuses the start with a message that
// names the file, the key and what is wrong; it never becomes the defaults.
TEST_F(ConfigFile, ABrokenFileOrValueIsRefusedWithItsFileKeyAndReason) {
  struct Case {
    const char* file;    // null: KOBConfig.xml is a directory
    std::string reason;  // after "Configuration file <path>: "
  };
  // Quoted values failed to parse as whole numbers; unquoted ones parsed but fell outside the
  // range of their field. For example, 65536 is over the port bound, and 2147483648 is one past
  // the 32-bit maximum of PeerMemoryBudget. Range messages give the text trimmed of blanks but
  // otherwise as written, sign included.
  const Case cases[] = {
      {nullptr, "cannot be read: Is a directory"},
      {"", "not well-formed XML at line 1, column 1: No document element found"},
      {"<KOBConfig>\n<ListenPort>1</KOBConfig>",
       "not well-formed XML at line 2, column 16: Start-end tags mismatch"},
      {"<Config><ListenPort>5</ListenPort></Config>", "the root element is Config, not KOBConfig"},
      {"<KOBConfig><ListenPort>abc</ListenPort></KOBConfig>",
       "ListenPort \"abc\" is not a whole number"},
      {"<KOBConfig><ListenPort> 20001xyz</ListenPort></KOBConfig>",
       "ListenPort \" 20001xyz\" is not a whole number"},
      {"<KOBConfig><ListenPort>-</ListenPort></KOBConfig>",
       "ListenPort \"-\" is not a whole number"},
      {"<KOBConfig><ListenPort>65536</ListenPort></KOBConfig>",
       "ListenPort 65536 is outside 0 to 65535"},
      {"<KOBConfig><ListenPort>-1</ListenPort></KOBConfig>", "ListenPort -1 is outside 0 to 65535"},
      // Whole numbers out of range say so, with the text as written.
      {"<KOBConfig><Threads>99999999999</Threads></KOBConfig>",
       "Threads 99999999999 is outside -2147483648 to 2147483647"},
      {"<KOBConfig><MaxOpenDatabases> +4294967296 </MaxOpenDatabases></KOBConfig>",
       "MaxOpenDatabases +4294967296 is outside -2147483648 to 2147483647"},
      {"<KOBConfig><MaxCommitBytes>9223372036854775808</MaxCommitBytes></KOBConfig>",
       "MaxCommitBytes 9223372036854775808 is outside -9223372036854775808 to "
       "9223372036854775807"},
      {"<KOBConfig><MaxCommitBytes>-99999999999999999999</MaxCommitBytes></KOBConfig>",
       "MaxCommitBytes -99999999999999999999 is outside -9223372036854775808 to "
       "9223372036854775807"},
      {"<KOBConfig><MaxCommitBytes>4GiB</MaxCommitBytes></KOBConfig>",
       "MaxCommitBytes \"4GiB\" is not a whole number"},
      {"<KOBConfig><PeerMemoryBudget>2147483648</PeerMemoryBudget></KOBConfig>",
       "PeerMemoryBudget 2147483648 is outside -2147483648 to 2147483647"},
      {"<KOBConfig><PeerMemoryBudget>1GiB</PeerMemoryBudget></KOBConfig>",
       "PeerMemoryBudget \"1GiB\" is not a whole number"},
      {"<KOBConfig><DBMaxInserts>1.5</DBMaxInserts></KOBConfig>",
       "DBMaxInserts \"1.5\" is not a whole number"},
      {"<KOBConfig><AutoTerminate>yes</AutoTerminate></KOBConfig>",
       "AutoTerminate \"yes\" is not a whole number"},
      {"<KOBConfig><QuoteTableNames>0x1</QuoteTableNames></KOBConfig>",
       "QuoteTableNames \"0x1\" is not a whole number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file ? c.file : "a directory");
    // Clears what the previous case left, because a directory named KOBConfig.xml would stop Write
    // from creating the file.
    std::filesystem::remove_all(dir_ + "KOBConfig.xml");
    if (c.file) {
      Write(c.file);
    } else {
      std::filesystem::create_directory(dir_ + "KOBConfig.xml");
    }
    KOBConfig config;
    try {
      // Load must throw for every case. A return, whether true or false, counts as a failure.
      config.Load(Dir());
      ADD_FAILURE() << "not refused";
    } catch (const ZUVI::UserException& e) {
      // Every broken file or value shares code 1002; only the reason after the path differs.
      EXPECT_EQ(e.getErrorCode(), 1002);
      EXPECT_EQ(std::string(e.what()), "Configuration file " + dir_ + "KOBConfig.xml: " + c.reason);
    }
    // A refused file never marks the configuration as loaded.
    EXPECT_FALSE(config.loaded);
  }
}

// Also shows that the reader decodes UTF-8 (the two bytes \xc3\xa9 become U+00E9) and CDATA (so
// "<" needs no escaping in a password).
TEST_F(ConfigFile, EveryKeyIsRead) {
  bool loaded = false;
  const KOBConfig config = Loaded(
      "<?xml "
      "version=\"1.0\"?><KOBConfig><DBType>PostgreSQL</DBType><DBConnectString>db:5432@kob</"
      "DBConnectString>"
      "<DBUser>u\xc3\xa9</DBUser><DBPassword><![CDATA[p<w]]></"
      "DBPassword><DBStringFieldType>varchar(80)"
      "</DBStringFieldType><DBMaxInserts>50</DBMaxInserts><Threads>3</Threads><AutoTerminate>1</"
      "AutoTerminate>"
      "<ListenPort>20001</ListenPort><QuoteTableNames>0</QuoteTableNames><TokenMarkers>0x10, 2 3 "
      "-1 4294967295"
      "</TokenMarkers><DBMaxConnections>4</DBMaxConnections><DBConnectionWait>250</"
      "DBConnectionWait><MaxOpenDatabases>9</MaxOpenDatabases><MaxCommitChanges>1000</"
      "MaxCommitChanges><MaxCommitBytes>65536</MaxCommitBytes><PeerMemoryBudget>4096</"
      "PeerMemoryBudget></KOBConfig>",
      &loaded);
  EXPECT_TRUE(loaded);
  EXPECT_TRUE(config.loaded);
  EXPECT_EQ(config.DBType, L"PostgreSQL");
  EXPECT_EQ(config.client, KOBConfig::kPostgreSQL);
  EXPECT_EQ(config.DBConnectString, L"db:5432@kob");
  EXPECT_EQ(config.DBUser, L"u\u00e9");
  EXPECT_EQ(config.DBPassword, L"p<w");
  EXPECT_EQ(config.DBStringFieldType, L"varchar(80)");
  EXPECT_EQ(config.DBMaxInserts, 50);
  EXPECT_EQ(config.Threads, 3);
  EXPECT_EQ(config.AutoTerminate, 1);
  EXPECT_EQ(config.ListenPort, 20001);
  EXPECT_EQ(config.QuoteTableNames, 0);
  EXPECT_EQ(config.DBMaxConnections, 4);
  EXPECT_EQ(config.DBConnectionWait, 250);
  EXPECT_EQ(config.MaxOpenDatabases, 9);
  EXPECT_EQ(config.MaxCommitChanges, 1000);
  EXPECT_EQ(config.MaxCommitBytes, 65536);
  EXPECT_EQ(config.PeerMemoryBudget, 4096);
  EXPECT_TRUE(config.tokenMarkersConfigured);
  // From "0x10, 2 3 -1 4294967295": hex is accepted, a comma may separate words, and -1 is stored
  // as 0xFFFFFFFF, the same word as 4294967295.
  EXPECT_EQ(config.tokenMarkers.words,
            (std::array<std::uint32_t, 5>{16, 2, 3, 0xFFFFFFFFu, 0xFFFFFFFFu}));
}

TEST_F(ConfigFile, NumbersAreWholeNumbersWithBlanksAround) {
  struct Case {
    const char* element;  // the ListenPort element
    int port;
  };
  // An empty, self-closed or blank element keeps the default 19999, and so does one holding a
  // child element. A repeated key takes its last value. Element names match case-sensitively, and
  // a comment inside the text is skipped.
  const Case cases[] = {
      {"<ListenPort> 20001\n</ListenPort>", 20001},
      {"<ListenPort></ListenPort>", 19999},
      {"<ListenPort/>", 19999},
      {"<ListenPort>  </ListenPort>", 19999},
      {"<ListenPort>+7</ListenPort>", 7},
      {"<ListenPort>0</ListenPort>", 0},
      {"<ListenPort>65535</ListenPort>", 65535},
      {"<ListenPort>1</ListenPort><ListenPort>2</ListenPort>", 2},
      {"<listenport>5</listenport>", 19999},
      {"<ListenPort><!-- note -->5</ListenPort>", 5},
      {"<ListenPort><x>5</x></ListenPort>", 19999},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Loaded(std::string("<KOBConfig>") + c.element + "</KOBConfig>").ListenPort, c.port)
        << c.element;
  // The minimum is written as -2147483647 - 1 because the literal 2147483648 does not fit an int,
  // so -2147483648 would have a wider type.
  EXPECT_EQ(Loaded("<KOBConfig><Threads>-2147483648</Threads></KOBConfig>").Threads,
            -2147483647 - 1);
  EXPECT_EQ(Loaded("<KOBConfig><Threads>2147483647</Threads></KOBConfig>").Threads, 2147483647);
  // A bound in bytes takes more than 2 GiB, up to the 64-bit range.
  EXPECT_EQ(Loaded("<KOBConfig><MaxCommitBytes>4294967296</MaxCommitBytes></KOBConfig>")
                .MaxCommitBytes,
            4294967296LL);
  // 64-bit fields take values up to the long long maximum.
  EXPECT_EQ(Loaded("<KOBConfig><MaxCommitBytes>9223372036854775807</MaxCommitBytes></KOBConfig>")
                .MaxCommitBytes,
            9223372036854775807LL);
}

// A bound of 0 or below would lock every client out (or, read as "no
// bound", let one client take everything): it keeps the default. (A text
// that is no whole number is refused, as for every number key.) The wait
// for a connection is the exception: 0 is no wait, below 0 the default.
TEST_F(ConfigFile, BoundsBelowOneKeepTheirDefaults) {
  // Both values go into all six keys in one file, so one load checks every bound.
  for (const char* text : {"0", "-5"}) {
    const std::string value(text);
    const KOBConfig config = Loaded(
        "<KOBConfig><DBMaxConnections>" + value + "</DBMaxConnections><DBConnectionWait>" + value +
        "</DBConnectionWait><MaxOpenDatabases>" + value + "</MaxOpenDatabases><MaxCommitChanges>" +
        value + "</MaxCommitChanges><MaxCommitBytes>" + value + "</MaxCommitBytes><PeerMemoryBudget>" +
        value + "</PeerMemoryBudget></KOBConfig>");
    EXPECT_EQ(config.DBMaxConnections, 32) << text;
    // Only DBConnectionWait tells the two apart: 0 is kept, while -5 falls back to 10000.
    EXPECT_EQ(config.DBConnectionWait, text == std::string("0") ? 0 : 10000) << text;
    EXPECT_EQ(config.MaxOpenDatabases, 64) << text;
    EXPECT_EQ(config.MaxCommitChanges, 8388608) << text;
    EXPECT_EQ(config.MaxCommitBytes, 268435456) << text;
    EXPECT_EQ(config.PeerMemoryBudget, 1024) << text;
  }
}

TEST_F(ConfigFile, DatabaseTypesAreExactNames) {
  struct Case {
    const char* type;
    int client;
  };
  // Type names map to these client values only when written exactly; the lowercase "sqlite" is
  // refused below.
  for (const Case& c :
       {Case{"MySQL", 9}, Case{"PostgreSQL", 10}, Case{"SQLite", 11}, Case{"SQLServer", 3}}) {
    EXPECT_EQ(Loaded(std::string("<KOBConfig><DBType>") + c.type + "</DBType></KOBConfig>").client,
              c.client);
  }
}

// Codes 1000 and 1001 are thrown with their own message, which carries no file path, unlike the
// 1002 errors.
TEST_F(ConfigFile, RefusedTextsEndTheReadingWithTheirCode) {
  struct Case {
    const char* file;
    int code;
    const wchar_t* message;
  };
  // Four words are refused, while five are accepted elsewhere, matching the five-word array of
  // TokenMarkers.
  const Case cases[] = {
      {"<KOBConfig><ListenPort>7</ListenPort><DBType>sqlite</DBType><Threads>4</Threads></"
       "KOBConfig>",
       1000, L"Unknown database type sqlite"},
      {"<KOBConfig><ListenPort>7</ListenPort><DBType></DBType><Threads>4</Threads></KOBConfig>",
       1000, L"Unknown database type "},
      {"<KOBConfig><ListenPort>7</ListenPort><TokenMarkers>1 2 3 "
       "4</TokenMarkers><Threads>4</Threads></KOBConfig>",
       1001, L"Invalid TokenMarkers value 1 2 3 4"},
  };
  for (const Case& c : cases) {
    Write(c.file);
    KOBConfig config;
    try {
      config.Load(Dir());
      ADD_FAILURE() << c.file;
    } catch (const ZUVI::UserException& e) {
      EXPECT_EQ(e.getErrorCode(), c.code);
      EXPECT_STREQ(e.whatW(), c.message);
    }
    // Keys are applied as they are read, and the throw stops the reading, so the first config
    // ListenPort 7 survives while Threads after the refused key stays 0.
    EXPECT_EQ(config.ListenPort, 7) << "keys before it are kept";
    EXPECT_EQ(config.Threads, 0) << "keys after it are not read";
    EXPECT_FALSE(config.loaded);
  }
}

TEST_F(ConfigFile, TokenMarkersBlankLeavesTheBuiltInWords) {
  // Blank text counts as unconfigured, not as an error, and the built-in words stay.
  const KOBConfig config = Loaded("<KOBConfig><TokenMarkers> </TokenMarkers></KOBConfig>");
  EXPECT_FALSE(config.tokenMarkersConfigured);
  EXPECT_EQ(config.tokenMarkers.words, TokenMarkers::BuiltIn().words);
}

TEST(ConnectString, SQLiteNamesAFileTheServersUseTheStringAsWritten) {
  KOBConfig config;
  // For SQLite, the connect string is a directory: "/", the name and ".zeltodb" are appended to
  // it.
  config.DBConnectString = L"D:/data";
  EXPECT_EQ(config.GetConnectString(L"Plan"), L"D:/data/Plan.zeltodb");
  config.DBConnectString.clear();
  EXPECT_EQ(config.GetConnectString(L"Plan"), L"Plan.zeltodb");
  // For a server client, the string is returned unchanged for every database name.
  config.client = KOBConfig::kPostgreSQL;
  config.DBConnectString = L"host:1@db";
  EXPECT_EQ(config.GetConnectString(L"Plan"), L"host:1@db");
  EXPECT_EQ(config.GetConnectString(L"Other"), L"host:1@db");
}

// The process-wide object: a refused file publishes nothing, so a later call
// tries again; once made, later calls return it and ignore their arguments.
TEST_F(ConfigFile, NewKOBServiceMakesOneObject) {
  // The wrong case of "sqlite" makes creation throw, and nothing is published, so the next call
  // builds the object again.
  Write("<KOBConfig><DBType>sqlite</DBType></KOBConfig>");
  EXPECT_THROW(NewKOBService(Dir().c_str(), nullptr, false), ZUVI::UserException);
  EXPECT_EQ(KOBService::Published(), nullptr);
  Write(
      "<KOBConfig><ListenPort>4711</ListenPort><TokenMarkers>9 8 7 6 5</TokenMarkers></KOBConfig>");
  // The file is read again on this call, so the valid text now applies, both its port and its five
  // token markers.
  hostrun::IService* first = NewKOBService(Dir().c_str(), nullptr, false);
  ASSERT_NE(first, nullptr);
  // The published object is process-wide, so this test's expectations hold only while no earlier
  // test in the same process has made one.
  EXPECT_EQ(KOBService::Published(), first);
  EXPECT_EQ(KOBService::Published()->Config().ListenPort, 4711);
  EXPECT_EQ(KOBService::Published()->HomeDir(), Dir());
  EXPECT_EQ(KOBService::ConfiguredTokenMarkers().words,
            (std::array<std::uint32_t, 5>{9, 8, 7, 6, 5}));
  // Once an object exists, later calls return it whatever their arguments, even null ones.
  EXPECT_EQ(NewKOBService(L"/elsewhere/", L"/elsewhere/", true), first);
  EXPECT_EQ(NewKOBService(nullptr, nullptr, true), first);
}

}  // namespace
