// Texts a peer controls, as they enter a log line: escaped and cut.
#include "common/logtext.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(LogText, ControlCharactersAndBackslashesAreEscaped) {
  const struct {
    std::wstring given;
    std::wstring logged;
  } cases[] = {
      {L"plain name", L"plain name"},
      {L"", L""},
      {L"db\nINFO forged line", L"db\\nINFO forged line"},
      {L"a\r\tb", L"a\\r\\tb"},
      {std::wstring(L"nul\0byte", 8), L"nul\\x00byte"},
      {L"esc\x1b[31m", L"esc\\x1b[31m"},
      {L"del\x7f c1\x85", L"del\\x7f c1\\x85"},
      {L"line\x2028para\x2029", L"line\\u2028para\\u2029"},
      {L"back\\nslash", L"back\\\\nslash"},
      {L"\xe9t\xe9 \x4e2d \x1f600", L"\xe9t\xe9 \x4e2d \x1f600"},
      {std::wstring(1, static_cast<wchar_t>(0xD800)), L"\\ud800"},
      {std::wstring(1, static_cast<wchar_t>(0x110000)), L"\\U00110000"},
  };
  for (const auto& c : cases) EXPECT_EQ(Common::logText(c.given), c.logged);
  EXPECT_EQ(Common::logText(static_cast<const wchar_t*>(nullptr)), L"");
}

// Valid UTF-8 is kept and escaped by code point, as wide text is. Each byte of an invalid sequence
// is escaped on its own as \x.
TEST(LogText, NarrowTextIsReadAsUtf8) {
  const struct {
    std::string given;
    std::string logged;
  } cases[] = {
      {"method\nname", "method\\nname"},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
      {"c1 \xc2\x85 sep \xe2\x80\xa8", "c1 \\x85 sep \\u2028"},
      // Bytes of no character: stray, cut, overlong, surrogate.
      {"\x80 \xe2\x80 \xc0\xaf \xed\xa0\x80", "\\x80 \\xe2\\x80 \\xc0\\xaf \\xed\\xa0\\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(Common::logText(c.given), c.logged);
  EXPECT_EQ(Common::logText(static_cast<const char*>(nullptr)), "");
}

// Text exactly at the limit is kept whole; only longer text gets the suffix.
TEST(LogText, LongTextsAreCutWithTheirFullLength) {
  const std::wstring exact(Common::kLogTextLimit, L'k');
  EXPECT_EQ(Common::logText(exact), exact);
  const std::wstring huge(1 << 20, L'k');
  EXPECT_EQ(Common::logText(huge),
            std::wstring(Common::kLogTextLimit, L'k') + L"... (1048576 characters)");
  // Characters are counted, not escapes or bytes.
  EXPECT_EQ(Common::logText(L"\n\n\n\n", 3), L"\\n\\n\\n... (4 characters)");
  EXPECT_EQ(Common::logText(std::string("\xc3\xa9\xc3\xa9\xc3\xa9"), 2),
            "\xc3\xa9\xc3\xa9... (3 characters)");
  // The output size is the limit plus the suffix length.
  EXPECT_EQ(Common::logText(std::wstring(2000, L'm'), Common::kLogMessageLimit).size(),
            Common::kLogMessageLimit + std::wstring(L"... (2000 characters)").size());
}

}  // namespace
