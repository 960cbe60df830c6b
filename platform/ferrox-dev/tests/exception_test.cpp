// The network exceptions: conversion between the narrow and the wide message
// in the locale's character set (once, also under concurrent first calls),
// copying, and the one WARN line each exception writes when asked to log.
#include <langinfo.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ferrox-dev/exception.h"
#include "ferrox-dev/runtimeexception.h"
#include "testing/logcapture.h"

namespace {

// The locale's own multibyte conversion, as an independent oracle.
std::string toLocale(const std::wstring& wide) {
  // Each wide character needs at most MB_CUR_MAX bytes, plus one byte for the NUL. wcstombs
  // returns -1 when a character has no form in the locale, and the oracle then reads "<unknown>",
  // the same fallback what() uses.
  std::vector<char> out(wide.size() * MB_CUR_MAX + 1);
  const size_t n = std::wcstombs(out.data(), wide.c_str(), out.size());
  return n == static_cast<size_t>(-1) ? std::string("<unknown>") : std::string(out.data(), n);
}

// nl_langinfo reports the character set of the current LC_CTYPE; tests whose byte literals assume
// UTF-8 skip otherwise.
bool localeIsUtf8() { return std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0; }

// Needs no particular locale: where the characters cannot be converted, both sides read
// "<unknown>".
TEST(NetException, WideMessageConvertsToTheLocaleCharacterSet) {
  const std::wstring text = L"Gr\u00fc\u00dfe \u20ac 1";
  const net::RuntimeException e(text.c_str(), false);
  EXPECT_EQ(e.whatW(), text);
  EXPECT_EQ(std::string(e.what()), toLocale(text));
  // The converted text is kept: the same pointer on the next call.
  EXPECT_EQ(e.what(), e.what());
}

TEST(NetException, NarrowMessageConvertsToWide) {
  if (!localeIsUtf8()) GTEST_SKIP() << "needs a UTF-8 locale";
  const net::Exception e(
      "Gr\xc3\xbc\xc3\x9f"
      "e",
      false);
  EXPECT_STREQ(e.what(),
               "Gr\xc3\xbc\xc3\x9f"
               "e");
  EXPECT_EQ(std::wstring(e.whatW()), L"Gr\u00fc\u00dfe");
}

// The bytes 0xff and 0xfe never occur in UTF-8, so only the wide side fails; the narrow text stays
// exactly as given.
TEST(NetException, UnconvertibleMessageReadsUnknownAndStaysIntact) {
  if (!localeIsUtf8()) GTEST_SKIP() << "needs a UTF-8 locale";
  const net::Exception e("bad \xff\xfe bytes", false);
  EXPECT_EQ(std::wstring(e.whatW()), L"<unknown>");
  EXPECT_STREQ(e.what(), "bad \xff\xfe bytes");
}

TEST(NetException, CopyAndAssignmentCarryBothTexts) {
  net::RuntimeException original(L"first", false);
  (void)original.what();  // both texts filled
  // The copy is taken after both texts exist, so copying must carry the converted narrow text as
  // well.
  net::RuntimeException copy(original);
  EXPECT_STREQ(copy.what(), "first");
  EXPECT_EQ(std::wstring(copy.whatW()), L"first");

  net::RuntimeException other("second", false);
  other = original;
  EXPECT_STREQ(other.what(), "first");
  // Self-assignment goes through the this != &other guard and must keep the message.
  other = other;
  EXPECT_STREQ(other.what(), "first");

  // Caught through the standard base, the derived message is seen.
  try {
    throw net::RuntimeException("thrown", false);
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "thrown");
  }
}

// Eight threads at once ask each object for the side it lacks. Every thread must get the same
// pointer, so one conversion is stored and shared.
TEST(NetException, ConcurrentFirstCallsShareOneConvertedText) {
  const net::Exception wide(L"converted once", false);
  const net::Exception narrow("converted once", false);
  std::vector<std::thread> threads;
  std::vector<const char*> narrowSeen(8);
  std::vector<const wchar_t*> wideSeen(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      narrowSeen[i] = wide.what();
      wideSeen[i] = narrow.whatW();
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(narrowSeen[i], narrowSeen[0]);  // one conversion, one buffer
    EXPECT_EQ(wideSeen[i], wideSeen[0]);
  }
  EXPECT_STREQ(narrowSeen[0], "converted once");
  EXPECT_EQ(std::wstring(wideSeen[0]), L"converted once");
}

// One construction, and the number of WARN lines it should leave on each of the two loggers.
struct LoggingCase {
  const char* name;
  bool runtime;  // RuntimeException rather than Exception
  bool wide;
  bool log;
  size_t onException;
  size_t onRuntimeException;
};

class NetExceptionLogging : public ::testing::TestWithParam<LoggingCase> {};

TEST_P(NetExceptionLogging, WritesOneWarnLineOnItsOwnLogger) {
  const LoggingCase& c = GetParam();
  // Both loggers are captured at every level, so a line written to the wrong logger or at another
  // level is counted.
  kobtest::LogCapture base("ferrox.net.Exception", log4cxx::Level::getAll());
  kobtest::LogCapture runtime("ferrox.net.RuntimeException", log4cxx::Level::getAll());
  // Each case builds a temporary that is destroyed at the end of its statement; only the
  // constructor's logging is under test.
  if (c.runtime && c.wide) net::RuntimeException(L"m\u00e9ssage", c.log);
  if (c.runtime && !c.wide) net::RuntimeException("m\xc3\xa9ssage", c.log);
  if (!c.runtime && c.wide) net::Exception(L"m\u00e9ssage", c.log);
  if (!c.runtime && !c.wide) net::Exception("m\xc3\xa9ssage", c.log);

  ASSERT_EQ(base.lines().size(), c.onException);
  ASSERT_EQ(runtime.lines().size(), c.onRuntimeException);
  for (const auto& lines : {base.lines(), runtime.lines()}) {
    for (const kobtest::LogLine& line : lines) {
      EXPECT_EQ(line.level, "WARN");
      // The same UTF-8 bytes are expected whether the message was given as narrow or wide text.
      EXPECT_EQ(line.message, "m\xc3\xa9ssage");
    }
  }
}

// RuntimeException builds its base with log set to false, so each logging case writes on exactly
// one logger, and the Quiet cases write on none.
INSTANTIATE_TEST_SUITE_P(Cases, NetExceptionLogging,
                         ::testing::Values(LoggingCase{"BaseNarrow", false, false, true, 1, 0},
                                           LoggingCase{"BaseWide", false, true, true, 1, 0},
                                           LoggingCase{"BaseQuiet", false, false, false, 0, 0},
                                           LoggingCase{"RuntimeNarrow", true, false, true, 0, 1},
                                           LoggingCase{"RuntimeWide", true, true, true, 0, 1},
                                           LoggingCase{"RuntimeQuiet", true, true, false, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// The capture's threshold is ERROR, so the WARN line is dropped even though the exception asks to
// log.
TEST(NetExceptionLogging, NothingWhenWarnIsDisabled) {
  kobtest::LogCapture runtime("ferrox.net.RuntimeException", log4cxx::Level::getError());
  net::RuntimeException("quiet", true);
  EXPECT_TRUE(runtime.lines().empty());
}

}  // namespace
