// The exception family: catch hierarchy, logging on construction on the
// class's own logger, narrow and wide messages with conversion, copying and
// assignment.
#include "zuvi/exception.h"

#include <locale.h>
#include <clocale>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <log4cxx/level.h>

#include "testing/logcapture.h"

namespace {

using kobtest::LogCapture;

// Text that replaces a message which cannot be converted to the other width, in either direction,
// as the unconvertible-message test expects.
const char kInvalid[] = "Error message contains invalid characters";

// Makes every exception class from a narrow text, with `log` as given.
struct Maker {
  // The logger name the class is expected to write to.
  const char* logger;
  // Throws the class built from the message, logging only when the flag is set.
  std::function<void(const char*, bool)> raise;
};

// Fits classes built from (const char*, bool). UserException takes an error code first, so
// allMakers writes its maker out by hand.
template <class E>
Maker maker(const char* logger) {
  return {logger, [](const char* message, bool log) { throw E(message, log); }};
}

std::vector<Maker> allMakers() {
  return {
      maker<ZUVI::Exception>("ZUVI.Exceptions.Exception"),
      maker<ZUVI::RuntimeException>("ZUVI.Exceptions.RuntimeException"),
      maker<ZUVI::ConnectionLostException>("ZUVI.Exceptions.ConnectionLostException"),
      maker<ZUVI::InvalidUseException>("ZUVI.Exceptions.InvalidUseException"),
      maker<ZUVI::TimeOutException>("ZUVI.Exceptions.TimeOutException"),
      {"ZUVI.Exceptions.UserException",
       [](const char* message, bool log) { throw ZUVI::UserException(1, message, log); }},
      maker<ZUVI::VersionMismatchException>("ZUVI.Exceptions.VersionMismatchException"),
      maker<ZUVI::RemoteException>("ZUVI.Exceptions.RemoteException"),
      maker<ZUVI::RemoteNullPointerException>("ZUVI.Exceptions.RemoteNullPointerException"),
      maker<ZUVI::InternalException>("ZUVI.Exceptions.Core.InternalException"),
  };
}

// The same loggers as allMakers. Capturing all of them catches a class that also logs on another
// logger, such as a base class's.
const char* const kAllLoggers[] = {
    "ZUVI.Exceptions.Exception",
    "ZUVI.Exceptions.RuntimeException",
    "ZUVI.Exceptions.ConnectionLostException",
    "ZUVI.Exceptions.InvalidUseException",
    "ZUVI.Exceptions.TimeOutException",
    "ZUVI.Exceptions.UserException",
    "ZUVI.Exceptions.VersionMismatchException",
    "ZUVI.Exceptions.RemoteException",
    "ZUVI.Exceptions.RemoteNullPointerException",
    "ZUVI.Exceptions.Core.InternalException",
};

// Each class is raised once with logging and once without. Exactly one WARN line with the first
// message must reach its own logger, and no other logger may receive anything.
TEST(ExceptionTest, EachClassLogsOnceOnItsOwnLoggerWhenAsked) {
  for (const Maker& m : allMakers()) {
    std::vector<std::unique_ptr<LogCapture>> captures;
    for (const char* name : kAllLoggers) {
      // Trace level, so a line at any level on any logger would be captured. The captures live
      // until the end of each iteration.
      captures.push_back(std::make_unique<LogCapture>(name, log4cxx::Level::getTrace()));
    }
    EXPECT_THROW(m.raise("with log", true), ZUVI::Exception);
    EXPECT_THROW(m.raise("without log", false), ZUVI::Exception);
    for (std::size_t i = 0; i < captures.size(); ++i) {
      const auto lines = captures[i]->lines();
      if (std::string(kAllLoggers[i]) == m.logger) {
        ASSERT_EQ(lines.size(), 1u) << m.logger;
        EXPECT_EQ(lines[0].level, "WARN");
        EXPECT_EQ(lines[0].message, "with log");
      } else {
        EXPECT_TRUE(lines.empty()) << kAllLoggers[i] << " logged for " << m.logger;
      }
    }
  }
}

// With the logger at ERROR, the WARN line on construction is filtered out even though logging was
// requested.
TEST(ExceptionTest, NothingIsLoggedWhenWarnIsOff) {
  LogCapture capture("ZUVI.Exceptions.TimeOutException", log4cxx::Level::getError());
  ZUVI::TimeOutException e("quiet", true);
  EXPECT_TRUE(capture.lines().empty());
}

// The wide message is converted for the log, and the logged text must hold the same characters as
// the narrow literal.
TEST(ExceptionTest, WideMessagesAreLoggedAsGiven) {
  LogCapture capture("ZUVI.Exceptions.UserException", log4cxx::Level::getWarn());
  ZUVI::UserException e(1010, L"Gr\u00fc\u00dfe \u4e16\u754c", true);
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "Gr\u00fc\u00dfe \u4e16\u754c");
}

// Each catch runs in its own try, so the list names every class the exception matches, not only
// the first.
TEST(ExceptionTest, CatchHierarchy) {
  auto caughtAs = [](const std::function<void()>& raise) {
    std::vector<std::string> as;
    try {
      raise();
    } catch (const ZUVI::RemoteNullPointerException&) {
      as.push_back("RemoteNullPointer");
    } catch (...) {
    }
    try {
      raise();
    } catch (const ZUVI::RemoteException&) {
      as.push_back("Remote");
    } catch (...) {
    }
    try {
      raise();
    } catch (const ZUVI::RuntimeException&) {
      as.push_back("Runtime");
    } catch (...) {
    }
    try {
      raise();
    } catch (const ZUVI::Exception&) {
      as.push_back("Exception");
    } catch (...) {
    }
    try {
      raise();
    } catch (const std::exception&) {
      as.push_back("std");
    } catch (...) {
    }
    return as;
  };
  using V = std::vector<std::string>;
  // The expected chain is RemoteNullPointer under Remote under Runtime under Exception under
  // std::exception; InternalException sits directly under Runtime.
  EXPECT_EQ(caughtAs([] { throw ZUVI::RemoteNullPointerException("x", false); }),
            (V{"RemoteNullPointer", "Remote", "Runtime", "Exception", "std"}));
  EXPECT_EQ(caughtAs([] { throw ZUVI::RemoteException("x", false); }),
            (V{"Remote", "Runtime", "Exception", "std"}));
  EXPECT_EQ(caughtAs([] { throw ZUVI::InternalException("x", false); }),
            (V{"Runtime", "Exception", "std"}));
  // These classes derive straight from Exception and are not RuntimeExceptions.
  for (auto raise : std::vector<std::function<void()>>{
           [] { throw ZUVI::TimeOutException("x", false); },
           [] { throw ZUVI::ConnectionLostException("x", false); },
           [] { throw ZUVI::InvalidUseException("x", false); },
           [] { throw ZUVI::UserException(1, "x", false); },
           [] { throw ZUVI::VersionMismatchException("x", false); }}) {
    EXPECT_EQ(caughtAs(raise), (V{"Exception", "std"}));
  }
}

TEST(ExceptionTest, MessagesConvertBetweenNarrowAndWide) {
  // Non-ASCII conversion depends on LC_CTYPE, so the test stops at once if the process still runs
  // in the "C" locale.
  ASSERT_STRNE(std::setlocale(LC_CTYPE, nullptr), "C");
  // 3000 characters each; with é at two UTF-8 bytes, the long wide case converts to a 6000-byte
  // narrow text.
  const std::string longNarrow(3000, 'n');
  const std::wstring longWide(3000, L'\u00e9');  // two bytes each in UTF-8
  const struct {
    const char* what;
    ZUVI::Exception e;
    std::string narrow;
    std::wstring wide;
  } cases[] = {
      {"ASCII narrow", ZUVI::Exception("plain text", false), "plain text", L"plain text"},
      {"ASCII wide", ZUVI::Exception(L"plain text", false), "plain text", L"plain text"},
      {"non-ASCII narrow", ZUVI::RuntimeException("\u00fcber \u20ac", false), "\u00fcber \u20ac",
       L"\u00fcber \u20ac"},
      {"non-ASCII wide", ZUVI::RuntimeException(L"\u00fcber \u20ac", false), "\u00fcber \u20ac",
       L"\u00fcber \u20ac"},
      {"long narrow", ZUVI::Exception(longNarrow.c_str(), false), longNarrow,
       std::wstring(longNarrow.begin(), longNarrow.end())},
      {"long wide", ZUVI::Exception(longWide.c_str(), false),
       [&] {
         // Builds the expected narrow text, one é for each wide character.
         std::string s;
         for (std::size_t i = 0; i < longWide.size(); ++i) s += "\u00e9";
         return s;
       }(),
       longWide},
      {"empty", ZUVI::Exception("", false), "", L""},
  };
  // Each message must read the same in both widths however it was given. Calling what() twice
  // checks that a second conversion gives the same text.
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.what(), c.narrow) << c.what;
    EXPECT_EQ(c.e.whatW(), c.wide) << c.what;
    // Converting again gives the same text.
    EXPECT_EQ(c.e.what(), c.narrow) << c.what;
  }
}

TEST(ExceptionTest, UnconvertibleMessagesReportInvalidCharacters) {
  // A lone surrogate is no character; no character set encodes it.
  const wchar_t badWide[] = {L'a', static_cast<wchar_t>(0xD800), L'\0'};
  // A lone surrogate has no narrow form, so what() gives kInvalid while whatW() keeps the original
  // text.
  ZUVI::InvalidUseException wide(badWide, false);
  EXPECT_STREQ(wide.what(), kInvalid);
  EXPECT_EQ(std::wstring(wide.whatW()), badWide);

  {
    // In the plain "C" locale of this thread, non-ASCII cannot be represented.
    locale_t plain = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    ASSERT_NE(plain, static_cast<locale_t>(0));
    // uselocale changes only this thread, so conversion follows the calling thread's locale. The
    // previous locale is restored and the new one freed before the block ends.
    const locale_t previous = uselocale(plain);
    ZUVI::UserException umlaut(1, L"\u00fcber", false);
    EXPECT_STREQ(umlaut.what(), kInvalid);
    EXPECT_EQ(std::wstring(umlaut.whatW()), L"\u00fcber");
    uselocale(previous);
    freelocale(plain);
  }

  // Bytes the locale cannot decode make whatW() give the invalid-characters text, while what()
  // still returns the bytes as given.
  ZUVI::InvalidUseException narrow("bad \xff\xfe bytes", false);
  EXPECT_EQ(std::wstring(narrow.whatW()), L"Error message contains invalid characters");
  EXPECT_STREQ(narrow.what(), "bad \xff\xfe bytes");
}

// Each object keeps its own converted text: a second object's conversion must not overwrite the
// first, and repeated what() calls return the same pointer.
TEST(ExceptionTest, ConversionIsPerObjectAndSafeAcrossThreads) {
  ZUVI::Exception first(L"first message", false);
  ZUVI::Exception second(L"second", false);
  const char* a = first.what();
  const char* b = second.what();
  EXPECT_STREQ(a, "first message");  // not overwritten by the second conversion
  EXPECT_STREQ(b, "second");
  EXPECT_EQ(first.what(), a);  // the pointer stays valid and stable

  ZUVI::Exception shared(L"shared message", false);
  std::vector<std::thread> threads;
  std::vector<std::string> seen(8);
  // Eight threads each convert their own exception 200 times and also read one shared exception,
  // so the results would show any mixing between objects or threads.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // 100 copies of a letter unique to the thread, so a mixed-up result shows which thread's
      // text leaked in.
      ZUVI::Exception own(std::wstring(100, wchar_t(L'a' + i)).c_str(), false);
      std::string mine;
      for (int k = 0; k < 200; ++k) mine = own.what();
      seen[i] = mine + "|" + shared.what();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(seen[i], std::string(100, char('a' + i)) + "|shared message");
  }
}

// Copy and assignment must carry the error code and both texts. The narrow text of the assigned
// object is still derived correctly from the wide message.
TEST(ExceptionTest, CopyAndAssignmentKeepTextsAndErrorCode) {
  ZUVI::UserException original(1010, L"Datenbank \u00fcbel", false);
  ZUVI::UserException copy(original);
  EXPECT_EQ(copy.getErrorCode(), 1010);
  EXPECT_EQ(std::wstring(copy.whatW()), L"Datenbank \u00fcbel");

  ZUVI::UserException assigned(7, "other", false);
  assigned = original;
  EXPECT_EQ(assigned.getErrorCode(), 1010);
  EXPECT_EQ(std::wstring(assigned.whatW()), L"Datenbank \u00fcbel");
  EXPECT_STREQ(assigned.what(), "Datenbank \u00fcbel");

  // Self-assignment must keep the code and the text unchanged.
  assigned = assigned;
  EXPECT_EQ(assigned.getErrorCode(), 1010);
  EXPECT_EQ(std::wstring(assigned.whatW()), L"Datenbank \u00fcbel");

  ZUVI::UserException moved(std::move(copy));
  EXPECT_EQ(moved.getErrorCode(), 1010);

  ZUVI::RemoteException remote("first", false);
  // Assigning from a temporary built from wide text must replace the narrow text too.
  remote = ZUVI::RemoteException(L"second", false);
  EXPECT_STREQ(remote.what(), "second");
}

}  // namespace
