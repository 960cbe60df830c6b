// Character-set conversion between UTF-8, wide text, UTF-16LE bytes, the
// locale's set and a single-byte set: whole text, characters outside the
// BMP, invalid input reported, unknown names refused.
#include <locale.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/charsetconverter.h"
#include "common/ucstransformer.h"

namespace {

// "Grüße €😀" in its encodings (😀 is U+1F600, outside the BMP).
const std::wstring kWide = L"Gr\u00FC\u00DFe \u20AC\U0001F600";
// The literal is split because a hex escape runs on through following hex digits, and 'e' is one,
// so "\x9Fe" would be read as a single escape.
const std::string kUtf8 =
    "Gr\xC3\xBC\xC3\x9F"
    "e \xE2\x82\xAC\xF0\x9F\x98\x80";
// The explicit length of 18 is needed because the bytes contain NULs, and construction from a bare
// pointer would stop after "G". Nine little-endian units of two bytes each: seven characters plus
// a surrogate pair for the one outside the BMP.
const std::string kUtf16le = std::string("G\0r\0\xFC\0\xDF\0e\0 \0\xAC\x20\x3D\xD8\x00\xDE", 18);
// Split for the same reason as kUtf8: "\xDFe" would be one escape.
const std::string kLatin1Text =
    "Gr\xFC\xDF"
    "e";
const std::string kUtf8Text =
    "Gr\xC3\xBC\xC3\x9F"
    "e";

// Covers both name spellings, a lower-case name, the identity pair and empty input.
TEST(CharSetConverter, ConvertsNarrowTextBetweenSets) {
  struct Case {
    const char* source;
    const char* target;
    std::string in;
    std::string expected;
  };
  const Case cases[] = {
      {"UTF8", "ISO-8859-1", kUtf8Text, kLatin1Text},
      {"iso-8859-1", "UTF-8", kLatin1Text, kUtf8Text},
      {"UTF8", "UTF16LE", kUtf8, kUtf16le},  // narrow side: real UTF-16LE bytes
      {"UTF16LE", "UTF8", kUtf16le, kUtf8},
      {"UTF8", "UTF8", kUtf8, kUtf8},
      {"UTF8", "UTF8", "", ""},
  };
  for (const Case& c : cases) {
    Common::CharSetConverter converter;
    ASSERT_TRUE(converter.open(c.source, c.target)) << c.source << " -> " << c.target;
    // The stale content shows that convert replaces its output rather than appending to it.
    std::string out = "stale";
    EXPECT_TRUE(converter.convert(c.in, out, 1.0)) << c.source << " -> " << c.target;
    EXPECT_EQ(out, c.expected) << c.source << " -> " << c.target;
  }
}

// On the wide overloads the name "UTF16LE" stands for the platform's wide text, not for UTF-16
// units. kWide has eight characters, and the test expects exactly eight wchar_t back.
TEST(CharSetConverter, WideSideIsThePlatformWideEncoding) {
  Common::CharSetConverter toUtf8;
  ASSERT_TRUE(toUtf8.open("UTF16LE", "UTF8"));
  std::string narrow;
  EXPECT_TRUE(toUtf8.convert(kWide, narrow, 1.0));
  EXPECT_EQ(narrow, kUtf8);

  Common::CharSetConverter fromUtf8;
  ASSERT_TRUE(fromUtf8.open("UTF8", "UTF16LE"));
  std::wstring wide = L"stale";
  EXPECT_TRUE(fromUtf8.convert(kUtf8, wide));
  EXPECT_EQ(wide, kWide);
  // As UTF-16 this would be 9 units, because the last character would need a pair.
  EXPECT_EQ(wide.size(), 8u);  // one wchar_t for the character outside the BMP

  // The wide overloads need a wide name on their wide side.
  Common::CharSetConverter narrowOnly;
  // Neither side of this pair is UTF16LE, so both wide overloads fail. They also clear output left
  // over from the earlier calls: narrow held kUtf8 and wide held kWide.
  ASSERT_TRUE(narrowOnly.open("UTF8", "ISO-8859-1"));
  EXPECT_FALSE(narrowOnly.convert(kWide, narrow, 1.0));
  EXPECT_FALSE(narrowOnly.convert(kUtf8, wide));
  EXPECT_TRUE(narrow.empty());
  EXPECT_TRUE(wide.empty());
}

// The name reported depends on the process locale set up by the test main. Converting UTF-8 into
// that set and back must give the bytes unchanged.
TEST(CharSetConverter, LocaleCharSetRoundTrips) {
  std::string name;
  ASSERT_TRUE(Common::CharSetConverter::getCurrentLocaleCharSet(name));
  EXPECT_EQ(name, "UTF-8");  // the test main's locale
  Common::CharSetConverter in;
  Common::CharSetConverter out;
  ASSERT_TRUE(in.open(name, "UTF8"));
  ASSERT_TRUE(out.open("UTF8", name));
  std::string wire;
  std::string back;
  EXPECT_TRUE(in.convert(kUtf8, wire, 1.0));
  EXPECT_TRUE(out.convert(wire, back, 1.0));
  EXPECT_EQ(back, kUtf8);

  // A thread with a locale of its own reports that locale's set.
  locale_t plain = newlocale(LC_ALL_MASK, "C", nullptr);
  ASSERT_NE(plain, nullptr);
  std::string threadName;
  std::thread([&] {
    uselocale(plain);
    Common::CharSetConverter::getCurrentLocaleCharSet(threadName);
    uselocale(LC_GLOBAL_LOCALE);
  }).join();
  freelocale(plain);
  // The set name expected for the C locale; the same name opens the ASCII transformer further
  // down.
  EXPECT_EQ(threadName, "ANSI_X3.4-1968");
}

// Each case must fail and leave the output empty, never holding the part converted before the bad
// input.
TEST(CharSetConverter, InvalidInputFailsWithEmptyOutput) {
  struct Case {
    const char* what;
    const char* source;
    const char* target;
    std::string in;
  };
  const Case cases[] = {
      {"cut sequence at the end", "UTF8", "UTF16LE", "abc\xC3"},
      {"invalid byte", "UTF8", "UTF16LE",
       "ab\xFF"
       "cd"},
      {"encoded surrogate", "UTF8", "UTF16LE", "\xED\xA0\x80"},
      {"overlong form", "UTF8", "UTF8", "\xC0\xAF"},
      {"beyond U+10FFFF", "UTF8", "UTF8", "\xF4\x90\x80\x80"},
      {"five-byte form", "UTF8", "UTF16LE", "\xF8\x88\x80\x80\x80"},
      {"unrepresentable in target", "UTF8", "ISO-8859-1", "price \xE2\x82\xAC"},
      {"lone UTF-16 surrogate", "UTF16LE", "UTF8",
       std::string("\x3D\xD8"
                   "a\0",
                   4)},
  };
  for (const Case& c : cases) {
    Common::CharSetConverter converter;
    ASSERT_TRUE(converter.open(c.source, c.target));
    std::string out = "stale";
    EXPECT_FALSE(converter.convert(c.in, out, 1.0)) << c.what;
    EXPECT_TRUE(out.empty()) << c.what;
  }
  Common::CharSetConverter toWide;
  ASSERT_TRUE(toWide.open("UTF8", "UTF16LE"));
  std::wstring wide = L"stale";
  // The wide-output overload must fail on the same kinds of bad input and leave wide empty each
  // time.
  for (const char* bad : {"ok\xC3", "\xF4\x90\x80\x80", "\xED\xA0\x80"}) {
    EXPECT_FALSE(toWide.convert(std::string(bad), wide)) << bad;
    EXPECT_TRUE(wide.empty());
  }

  Common::CharSetConverter fromWide;
  ASSERT_TRUE(fromWide.open("UTF16LE", "UTF8"));
  std::string narrow;
  for (wchar_t bad : {wchar_t(0xD800), wchar_t(0x110000)}) {
    // The bad value sits between two good characters, so a correct "a" must not remain in the
    // output either.
    EXPECT_FALSE(fromWide.convert(std::wstring(L"a") + bad + L"b", narrow, 1.0)) << int(bad);
    EXPECT_TRUE(narrow.empty());
  }
  // The converter is still usable after a failure.
  EXPECT_TRUE(fromWide.convert(kWide, narrow, 1.0));
  EXPECT_EQ(narrow, kUtf8);
}

// Unknown and empty names are refused, and so are suffixes that would let a conversion drop or
// approximate characters instead of failing.
TEST(CharSetConverter, RefusesUnknownNamesAndLossySuffixes) {
  const char* refused[] = {"NO-SUCH-CHARSET", "", "UTF-8//IGNORE", "UTF-8//TRANSLIT"};
  for (const char* name : refused) {
    Common::CharSetConverter converter;
    EXPECT_FALSE(converter.open(name, "UTF8")) << name;
    EXPECT_FALSE(converter.open("UTF8", name)) << name;
    // After a refused open the converter stays closed, convert fails on it, and
    // UCSTransformer::open refuses the same names.
    EXPECT_FALSE(converter.isOpen());
    std::string out;
    EXPECT_FALSE(converter.convert(std::string("x"), out, 1.0));
    Common::UCSTransformer transformer;
    EXPECT_FALSE(transformer.open(name, 1.0)) << name;
  }
  // A failed reopen leaves the converter closed rather than on the old pair.
  Common::CharSetConverter converter;
  ASSERT_TRUE(converter.open("UTF8", "UTF16LE"));
  EXPECT_FALSE(converter.open("UTF8", "NO-SUCH-CHARSET"));
  EXPECT_FALSE(converter.isOpen());
}

// The text is 800000 wide characters and 1500000 UTF-8 bytes (15 per copy), so any output limited
// to a fixed buffer would show up as a short result.
TEST(CharSetConverter, LongTextIsConvertedWhole) {
  std::wstring wide;
  for (int i = 0; i < 100000; ++i) wide += kWide;
  Common::CharSetConverter toUtf8;
  Common::CharSetConverter toWide;
  ASSERT_TRUE(toUtf8.open("UTF16LE", "UTF8"));
  ASSERT_TRUE(toWide.open("UTF8", "UTF16LE"));
  std::string narrow;
  std::wstring back;
  ASSERT_TRUE(toUtf8.convert(wide, narrow, 1.0));
  EXPECT_EQ(narrow.size(), kUtf8.size() * 100000);
  ASSERT_TRUE(toWide.convert(narrow, back));
  EXPECT_EQ(back, wide);
}

TEST(CharSetConverter, ConvertersOnSeveralThreadsDoNotInterfere) {
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, so the counters need no lock. Comparing the whole vector
  // shows which thread failed.
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &failures] {
      // Appending the thread number makes each thread's text differ, so output crossing between
      // threads would fail the comparison.
      std::wstring text = kWide + std::to_wstring(t);
      Common::CharSetConverter toUtf8;
      Common::CharSetConverter toWide;
      if (!toUtf8.open("UTF16LE", "UTF8") || !toWide.open("UTF8", "UTF16LE")) {
        ++failures[t];
        return;
      }
      for (int i = 0; i < 2000; ++i) {
        std::string narrow;
        std::wstring back;
        if (!toUtf8.convert(text, narrow, 1.0) || !toWide.convert(narrow, back) || back != text) {
          ++failures[t];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(8, 0));
}

// Each thread's converters are opened once and kept, answer from the
// initial state every time (a stateful target repeats its shift sequences,
// a failure leaves nothing behind), and are its own.
TEST(CharSetConverter, ThreadConvertersAreKeptPerThreadAndStartClean) {
  Common::CharSetConverter* toWide = Common::CharSetConverter::ofThisThread("UTF8", "UTF16LE");
  ASSERT_NE(toWide, nullptr);
  // Converters are cached per thread and per ordered pair: asking again gives the same pointer,
  // and the reversed pair gives a different one.
  EXPECT_EQ(Common::CharSetConverter::ofThisThread("UTF8", "UTF16LE"), toWide);
  EXPECT_NE(Common::CharSetConverter::ofThisThread("UTF16LE", "UTF8"), toWide);
  // Asking twice shows that a refused pair stays refused on later calls and is not cached as a
  // usable converter.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Common::CharSetConverter::ofThisThread("NO-SUCH-CHARSET", "UTF8"), nullptr);
    EXPECT_EQ(Common::CharSetConverter::ofThisThread("UTF8", "UTF-8//IGNORE"), nullptr);
  }

  std::wstring wide;
  // A failure comes first, so the success that follows shows the failure left nothing behind in
  // the cached converter.
  EXPECT_FALSE(toWide->convert(std::string("abc\xC3"), wide));
  ASSERT_TRUE(toWide->convert(kUtf8, wide));
  EXPECT_EQ(wide, kWide);

  // U+65E5 U+672C in ISO-2022-JP: shifted in and back out on every call.
  Common::CharSetConverter* jis = Common::CharSetConverter::ofThisThread("UTF8", "ISO-2022-JP");
  ASSERT_NE(jis, nullptr);
  const std::string expected = "\x1B$BF|K\\\x1B(B";
  // Two rounds are needed because a converter that kept its shift state between calls would differ
  // on the second round.
  for (int i = 0; i < 2; ++i) {
    std::string out;
    ASSERT_TRUE(jis->convert(std::string("\xE6\x97\xA5\xE6\x9C\xAC"), out));
    EXPECT_EQ(out, expected);
  }

  Common::CharSetConverter* other = nullptr;
  // A converter asked for on another thread must be a distinct object.
  std::thread([&other] {
    other = Common::CharSetConverter::ofThisThread("UTF8", "UTF16LE");
  }).join();
  EXPECT_NE(other, nullptr);
  EXPECT_NE(other, toWide);
}

// Both outputs start stale, so each case checks that encodeTo and decodeFrom replace their output.
TEST(UCSTransformer, EncodesAndDecodesWideText) {
  struct Case {
    const char* charSet;
    std::wstring wide;
    std::string narrow;
  };
  const Case cases[] = {
      {"UTF8", kWide, kUtf8},
      {"utf-8", kWide, kUtf8},
      {"UTF16LE", kWide, kUtf16le},
      {"ISO-8859-1", L"Gr\u00FC\u00DFe", kLatin1Text},
      {"UTF8", L"", ""},
  };
  for (const Case& c : cases) {
    Common::UCSTransformer transformer;
    ASSERT_TRUE(transformer.open(c.charSet, 1.0)) << c.charSet;
    std::string narrow = "stale";
    std::wstring wide = L"stale";
    transformer.encodeTo(c.wide, narrow);
    transformer.decodeFrom(c.narrow, wide);
    EXPECT_EQ(narrow, c.narrow) << c.charSet;
    EXPECT_EQ(wide, c.wide) << c.charSet;
  }
}

TEST(UCSTransformer, ThrowsOnTextItCannotConvert) {
  Common::UCSTransformer ascii;
  ASSERT_TRUE(ascii.open("ANSI_X3.4-1968", 1.0));
  std::string narrow = "stale";
  // Failure is reported by throwing ConversionError rather than by a return value, and the output
  // is cleared first.
  EXPECT_THROW(ascii.encodeTo(L"caf\u00E9", narrow), Common::ConversionError);
  EXPECT_TRUE(narrow.empty());

  Common::UCSTransformer utf8;
  ASSERT_TRUE(utf8.open("UTF8", 1.0));
  std::wstring wide;
  EXPECT_THROW(utf8.decodeFrom("abc\xE2\x82", wide), Common::ConversionError);
  EXPECT_THROW(utf8.decodeFrom("\x80", wide), Common::ConversionError);
  // A lone low surrogate in wide text cannot be encoded.
  EXPECT_THROW(utf8.encodeTo(std::wstring(1, wchar_t(0xDC00)), narrow), Common::ConversionError);

  Common::UCSTransformer unopened;
  // An unopened transformer throws rather than passing text through.
  EXPECT_THROW(unopened.encodeTo(L"x", narrow), Common::ConversionError);
  EXPECT_THROW(unopened.decodeFrom("x", wide), Common::ConversionError);
}

}  // namespace
