// The systemd unit text: how the program path is quoted for ExecStart, which
// service names make unit names, and the unit as written for both starts.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "support/unitdirtest.h"
#include "unitfile.h"

namespace hostrun {
namespace {

// Percent signs start systemd specifiers, so each literal % is doubled, e.g. "/opt/100%/K" becomes
// "/opt/100%%/K"; spaces, non-ASCII bytes and shell punctuation pass through unchanged inside the
// quotes.
TEST(UnitFileTest, ExecStartQuotesThePathSoSystemdReadsItBackUnchanged) {
  struct Case {
    const char* path;
    const char* quoted;
  };
  static const Case kCases[] = {
      {"/opt/kob/KOBService", R"("/opt/kob/KOBService")"},
      {"/opt/my apps/KOBService", R"("/opt/my apps/KOBService")"},
      {"/opt/100%/K", R"("/opt/100%%/K")"},
      {"/opt/%n%i/K", R"("/opt/%%n%%i/K")"},
      {"/opt/k\xc3\xb6"
       "b/K",
       "\"/opt/k\xc3\xb6"
       "b/K\""},
      {"/opt/;&|<>*?()[]{}~#!=,+@^`/K", R"("/opt/;&|<>*?()[]{}~#!=,+@^`/K")"},
  };
  for (const Case& c : kCases) {
    std::string quoted;
    // ASSERT stops the test at the first refused path, since the following comparison would
    // otherwise read whatever quoted was left holding.
    ASSERT_TRUE(quoteExecPath(c.path, quoted)) << c.path;
    EXPECT_EQ(quoted, c.quoted) << c.path;
  }
}

TEST(UnitFileTest, APathNoUnitCanNameIsRefused) {
  // A line break would end the ExecStart line and begin a second directive, which is why the first
  // path carries one.
  static const char* const kPaths[] = {
      "/opt/a\nExecStartPre=/bin/sh/K",
      "/opt/tab\there",
      "/opt/cr\r",
      "/opt/\x7f",  // control characters
      "/opt/\xff\xfe/K",
      "/opt/\xc3/K",  // not UTF-8
      "/opt/\"q\"/K",
      "/opt/it's/K",
      "/opt/a\\b/K",  // refused by systemd
      "/opt/$HOME/K",
      "/opt/${X}/K",
      "/opt/$$/K",  // variables
  };
  for (const char* path : kPaths) {
    std::string quoted;
    // errno is reset so that EINVAL can only have come from this refusal and not from an earlier
    // call.
    errno = 0;
    EXPECT_FALSE(quoteExecPath(path, quoted)) << path;
    EXPECT_EQ(errno, EINVAL) << path;
  }
}

TEST(UnitFileTest, ServiceNamesAreLimitedToUnitNameCharacters) {
  std::string fileName;
  ASSERT_TRUE(unitFileName(L"KOBService", fileName));
  EXPECT_EQ(fileName, "KOBService.service");
  ASSERT_TRUE(unitFileName(L"a-b_c.d:e\\x2d9", fileName));
  EXPECT_EQ(fileName, "a-b_c.d:e\\x2d9.service");

  // Eight characters are left for ".service", so longest plus that suffix is exactly
  // kMaxUnitNameLength; one more k, as in the second refused name, goes over.
  const std::wstring longest(kMaxUnitNameLength - 8, L'k');
  EXPECT_TRUE(unitFileName(longest, fileName));
  // Refused: empty, too long, path separators, a blank, @ (which marks a template instance in unit
  // names), a non-ASCII letter, a semicolon and a line break.
  static const std::wstring kRefused[] = {L"",         longest + L"k", L"../etc/passwd",
                                          L"a/b",      L"with space",  L"tmpl@inst",
                                          L"K\u00f6b", L"semi;colon",  L"nl\n"};
  for (const std::wstring& name : kRefused) {
    errno = 0;
    // The size, not the text, identifies the failing case in the message.
    EXPECT_FALSE(unitFileName(name, fileName)) << name.size();
    EXPECT_EQ(errno, EINVAL);
  }
}

TEST(UnitFileTest, TheUnitRunsTheProgramAsANotifyServiceUnderItsOwnUser) {
  std::string text;
  // The fourth argument false leaves out the [Install] section; true appends it so that the unit
  // can be enabled.
  ASSERT_TRUE(
      unitText(L"KOBService", L"ZELTO Kobrin Service", "\"/opt/kob/KOBService\"", false, text));
  // Expected: a notify-type service with a dynamic user named after the service in lower case,
  // state and log directories under the service name, and %S as the state root for
  // WorkingDirectory.
  const std::string service =
      "[Unit]\n"
      "Description=ZELTO Kobrin Service\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "ExecStart=\"/opt/kob/KOBService\"\n"
      "DynamicUser=yes\n"
      "User=kobservice\n"
      "StateDirectory=KOBService\n"
      "LogsDirectory=KOBService\n"
      "WorkingDirectory=%S/KOBService\n"
      "LimitNOFILE=65536\n" +
      hostruntest::kHardening;
  EXPECT_EQ(text, service);

  ASSERT_TRUE(
      unitText(L"KOBService", L"ZELTO Kobrin Service", "\"/opt/kob/KOBService\"", true, text));
  EXPECT_EQ(text, service +
                      "\n"
                      "[Install]\n"
                      "WantedBy=multi-user.target\n");
}

TEST(UnitFileTest, TheDescriptionKeepsPercentSignsAndRefusesControlCharacters) {
  std::string text;
  // The description's % is doubled like the path's, and non-ASCII characters are written as UTF-8
  // bytes.
  ASSERT_TRUE(unitText(L"S", L"100% \u00e9t\u00e9", "\"/p\"", false, text));
  EXPECT_NE(text.find("Description=100%% \xc3\xa9t\xc3\xa9\n"), std::string::npos);
  // Refused: a line break, a bell control character, a lone surrogate, and 0x110000, one past the
  // last Unicode code point.
  static const std::wstring kRefused[] = {L"two\nlines", L"bell\a",
                                          std::wstring(1, static_cast<wchar_t>(0xD800)),
                                          std::wstring(1, static_cast<wchar_t>(0x110000))};
  for (const std::wstring& name : kRefused) {
    errno = 0;
    // errno is cleared before each call for the same reason as in the path test.
    EXPECT_FALSE(unitText(L"S", name, "\"/p\"", false, text));
    EXPECT_EQ(errno, EINVAL);
  }
}

}  // namespace
}  // namespace hostrun
