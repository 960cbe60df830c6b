// Code-point arithmetic: UTF-8 sequences decoded one by one (valid,
// ill-formed, cut short), wide text to and from UTF-8 and UTF-16 with what is
// no character replaced, UTF-16 order, and UTF-8 cut at a character boundary.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/unicode.h"

namespace {

using Common::Unicode::DecodedUtf8;
namespace U = Common::Unicode;

TEST(Unicode, DecodesOneUtf8SequenceStrictly) {
  using S = DecodedUtf8::Status;
  const struct {
    std::string bytes;
    char32_t value;
    std::size_t length;
    S status;
  } cases[] = {
      {"A", U'A', 1, S::kValid},
      {std::string("\0", 1), 0, 1, S::kValid},
      {"\x7F", 0x7F, 1, S::kValid},
      {"\xC2\x80", 0x80, 2, S::kValid},  // smallest two-byte
      {"\xDF\xBF", 0x7FF, 2, S::kValid},
      {"\xE0\xA0\x80", 0x800, 3, S::kValid},   // smallest three-byte
      {"\xED\x9F\xBF", 0xD7FF, 3, S::kValid},  // just below the surrogates
      {"\xEE\x80\x80", 0xE000, 3, S::kValid},  // just above them
      {"\xEF\xBF\xBF", 0xFFFF, 3, S::kValid},
      {"\xF0\x90\x80\x80", 0x10000, 4, S::kValid},  // smallest four-byte
      {"\xF0\x9F\x98\x80", 0x1F600, 4, S::kValid},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, S::kValid},  // the largest character
      {"\x80", 0xFFFD, 1, S::kIllFormed},            // a stray continuation byte
      {"\xC0\xAF", 0xFFFD, 1, S::kIllFormed},        // overlong two-byte lead
      {"\xC1\xBF", 0xFFFD, 1, S::kIllFormed},
      {"\xE0\x9F\xBF", 0xFFFD, 1, S::kIllFormed},      // overlong three-byte
      {"\xF0\x8F\xBF\xBF", 0xFFFD, 1, S::kIllFormed},  // overlong four-byte
      {"\xED\xA0\x80", 0xFFFD, 1, S::kIllFormed},      // a high surrogate
      {"\xED\xBF\xBF", 0xFFFD, 1, S::kIllFormed},      // a low surrogate
      {"\xF4\x90\x80\x80", 0xFFFD, 1, S::kIllFormed},  // beyond U+10FFFF
      {"\xF5\x80\x80\x80", 0xFFFD, 1, S::kIllFormed},
      {"\xFF", 0xFFFD, 1, S::kIllFormed},
      {"\xE2\x82"
       "A",
       0xFFFD, 2, S::kIllFormed},  // interrupted after two bytes
      {"\xF0\x9F\x98"
       "A",
       0xFFFD, 3, S::kIllFormed},
      {"\xC3", 0xFFFD, 1, S::kCutShort},  // cut by the end of the text
      {"\xE2\x82", 0xFFFD, 2, S::kCutShort},
      {"\xF0\x9F\x98", 0xFFFD, 3, S::kCutShort},
  };
  for (const auto& c : cases) {
    const DecodedUtf8 d = U::decodeUtf8(c.bytes.data(), c.bytes.data() + c.bytes.size());
    EXPECT_EQ(d.value, c.value) << testing::PrintToString(c.bytes);
    EXPECT_EQ(d.length, c.length) << testing::PrintToString(c.bytes);
    EXPECT_EQ(d.status, c.status) << testing::PrintToString(c.bytes);
  }
}

TEST(Unicode, EncodesEveryLengthAndDecodesItBack) {
  for (char32_t c : {0x0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD7FFu, 0xE000u, 0xFFFDu, 0xFFFFu,
                     0x10000u, 0x10FFFFu}) {
    char bytes[4];
    const std::size_t n = U::encodeUtf8(c, bytes);
    EXPECT_EQ(n, U::utf8Length(c)) << static_cast<unsigned>(c);
    const DecodedUtf8 d = U::decodeUtf8(bytes, bytes + n);
    EXPECT_EQ(d.status, DecodedUtf8::Status::kValid) << static_cast<unsigned>(c);
    EXPECT_EQ(d.value, c);
    EXPECT_EQ(d.length, n);
    char16_t units[2];
    EXPECT_EQ(U::encodeUtf16(c, units), U::utf16Length(c)) << static_cast<unsigned>(c);
  }
  // A surrogate value is written as its bit pattern (three bytes).
  char bytes[4];
  ASSERT_EQ(U::encodeUtf8(0xD800, bytes), 3u);
  EXPECT_EQ(std::string(bytes, 3), "\xED\xA0\x80");
}

TEST(Unicode, ConvertsWholeTextReplacingWhatIsNoCharacter) {
  const struct {
    std::string utf8;
    std::wstring wide;
  } readCases[] = {
      {"", L""},
      {"tcp://127.0.0.1:19999", L"tcp://127.0.0.1:19999"},
      {"caf\xC3\xA9 \xE2\x82\xAC\xF0\x9F\x98\x80", L"caf\u00E9 \u20AC\U0001F600"},
      {"\xFF\xC3", L"\uFFFD\uFFFD"},                      // no lead byte; cut at the end
      {"\xC0\xAF", L"\uFFFD\uFFFD"},                      // overlong
      {"\xED\xA0\x80", L"\uFFFD\uFFFD\uFFFD"},            // a surrogate
      {"\xF4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
      {"a\xE2\x82"
       "b",
       L"a\uFFFDb"},  // one for the cut part
      {"\xF0\x9F\x98", L"\uFFFD"},
  };
  for (const auto& c : readCases)
    EXPECT_EQ(U::fromUtf8(c.utf8), c.wide) << testing::PrintToString(c.utf8);

  const std::wstring bad = std::wstring(L"x") + static_cast<wchar_t>(0xD800) +
                           static_cast<wchar_t>(0x110000) + L"\u00E9";
  EXPECT_EQ(U::toUtf8(bad), "x\xEF\xBF\xBD\xEF\xBF\xBD\xC3\xA9");
  EXPECT_EQ(U::toUtf16(bad), u"x\uFFFD\uFFFD\u00E9");
  EXPECT_FALSE(U::isScalarText(bad));
  EXPECT_TRUE(U::isScalarText(L"caf\u00E9\U0010FFFF"));

  std::string reused = "previous content, longer than the next";
  U::assignUtf8(reused, L"ab\U0001F600");
  EXPECT_EQ(reused, "ab\xF0\x9F\x98\x80");
  U::assignUtf8(reused, L"plain");
  EXPECT_EQ(reused, "plain");
}

TEST(Unicode, Utf16PairsSurrogatesAndReplacesStrayOnes) {
  EXPECT_EQ(U::toUtf16(L"A\U0001F600"), u"A\xD83D\xDE00");
  const struct {
    std::u16string utf16;
    std::wstring wide;
  } cases[] = {
      {u"", L""},
      {u"A\xD83D\xDE00"
       "B",
       L"A\U0001F600B"},
      {u"\xDBFF\xDFFF", L"\U0010FFFF"},
      {u"\xD83D", L"\uFFFD"},  // a high surrogate at the end
      {u"\xD83D"
       "A",
       L"\uFFFDA"},                        // a high surrogate alone
      {u"\xDE00\xD83D", L"\uFFFD\uFFFD"},  // the pair in the wrong order
      {u"\xD83D\xD83D\xDE00", L"\uFFFD\U0001F600"},
  };
  for (const auto& c : cases) EXPECT_EQ(U::fromUtf16(c.utf16), c.wide);
}

TEST(Unicode, OrderKeysFollowUtf16CodeUnits) {
  // U+E000..U+FFFF come after the characters beyond U+FFFF in UTF-16.
  const std::vector<char32_t> ascending = {0x41,     0xD7FF, 0x10000, 0x1F600,
                                           0x10FFFF, 0xE000, 0xFFFF};
  for (std::size_t i = 1; i < ascending.size(); ++i)
    EXPECT_LT(U::utf16OrderKey(ascending[i - 1]), U::utf16OrderKey(ascending[i])) << i;
}

TEST(Unicode, CutsUtf8OnlyAtCharacterBoundaries) {
  const std::string text = "ab\xC3\xA9\xF0\x9F\x98\x80z";  // a b é 😀 z: 9 bytes
  const struct {
    std::size_t limit;
    std::size_t cut;
  } cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 2}, {4, 4}, {5, 4}, {7, 4}, {8, 8}, {9, 9}, {100, 9}};
  for (const auto& c : cases) EXPECT_EQ(U::cutUtf8(text, c.limit), c.cut) << c.limit;
  EXPECT_EQ(U::cutUtf8("", 5), 0u);
}

TEST(Unicode, ValidatesUtf8AndTellsWhereItFails) {
  const struct {
    std::string text;
    bool valid;
    std::size_t offset;
    bool cutShort;
  } cases[] = {
      {"", true, 0, false},
      {"caf\xC3\xA9\xF4\x8F\xBF\xBF", true, 0, false},
      {"ab\xC0\xAF", false, 2, false},
      {"abc\xED\xA0\x80", false, 3, false},
      {"a\xF0\x9F\x98", false, 1, true},
      {"a\xF0\x9F\x98z", false, 1, false},
  };
  for (const auto& c : cases) {
    std::size_t offset = 0;
    bool cutShort = false;
    EXPECT_EQ(U::isValidUtf8(c.text, &offset, &cutShort), c.valid)
        << testing::PrintToString(c.text);
    if (c.valid) continue;
    EXPECT_EQ(offset, c.offset) << testing::PrintToString(c.text);
    EXPECT_EQ(cutShort, c.cutShort) << testing::PrintToString(c.text);
  }
}

}  // namespace
