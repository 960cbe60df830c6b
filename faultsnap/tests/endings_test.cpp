// Endings that crash reporting must report however the process stands, each
// caused for real in the helper program and waited for with a bound that
// only a hang reaches: a fault inside malloc (whose lock the faulting thread
// holds) on a worker and on the main thread, also with the settings that end
// the process after the dump; an abort, a failed assertion and
// std::terminate; a stack overflow on a std::thread. Each ends the process
// with its signal, one FATAL line on standard error and one dump. And an
// allocation that fails under an address-space limit: std::bad_alloc for
// the caller, reported once.
#include <signal.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "faulttesting.h"
#include "testing/childprocess.h"

namespace {

using faulttest::Entries;
using faulttest::readFile;
using kobtest::ChildProcess;

class Endings : public ::testing::Test, protected faulttest::FaultScene {};

// The lines of `text` that contain `part`.
std::vector<std::string> LinesWith(const std::string& text, const std::string& part) {
  std::vector<std::string> found;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    if (line.find(part) != std::string::npos) found.push_back(line);
    start = end + 1;
  }
  return found;
}

TEST_F(Endings, EachEndsTheProcessWithItsSignalAFatalLineAndADump) {
  const std::string kFault =
      "FATAL handling a structured exception 0xC0000005 \\(The thread tried to read from or write "
      "to a virtual address for which it does not have the appropriate access\\) in thread \\d+ ";
  const std::string kInLibc =
      " at 0x[0-9A-F]{16} in /\\S*/libc\\.so\\.6, outside code that can take an exception";
  struct Case {
    const char* scenario;
    std::map<std::string, std::string> environment;
    int signal;
    std::string line;    // the FATAL line after "KOBService[<pid>]: ", up to the dump
    std::string record;  // the dump's fault record
    std::string before;  // what standard error says before the line
  };
  const Case cases[] = {
      {"malloc-fault", {}, SIGSEGV, kFault + "\"ending\"" + kInLibc,
       "\ncode: 0xC0000005\nsignal: SIGSEGV\n", ""},
      {"malloc-fault-main", {}, SIGSEGV, kFault + "\"faultsnap_helpe\"" + kInLibc,
       "\ncode: 0xC0000005\nsignal: SIGSEGV\n", ""},
      // "End the process after the dump" ends it with the fault's signal.
      {"malloc-fault", {{"VAVOROVEQUICK", "1"}}, SIGSEGV, kFault + "\"ending\"" + kInLibc,
       "\ncode: 0xC0000005\nsignal: SIGSEGV\n", ""},
      {"abort", {}, SIGABRT, "FATAL handling an abort \\(SIGABRT\\) in thread \\d+ \"ending\"",
       "\nsignal: SIGABRT\n", ""},
      {"assertion", {}, SIGABRT, "FATAL handling an abort \\(SIGABRT\\) in thread \\d+ \"ending\"",
       "\nsignal: SIGABRT\n", "Assertion `argc < 0' failed."},
      {"terminate", {}, SIGABRT, "FATAL handling an abort \\(SIGABRT\\) in thread \\d+ \"ending\"",
       "\nsignal: SIGABRT\n",
       "terminate called after throwing an instance of 'std::runtime_error'\n  what():  not caught"},
      {"stack-overflow-std-thread", {}, SIGSEGV,
       "FATAL handling a structured exception 0xC00000FD \\(The thread used up its stack\\) in "
       "thread \\d+ \"ending\" at 0x[0-9A-F]{16} in the program, a stack overflow",
       "\ncode: 0xC00000FD\nsignal: SIGSEGV\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.scenario) + (c.environment.empty() ? "" : " (quick settings)"));
    faulttest::ScratchDir work;
    ChildProcess helper(FAULTSNAP_HELPER, {c.scenario}, c.environment, "", work.path());
    helper.wait();
    EXPECT_TRUE(helper.killedBy(c.signal)) << "ended otherwise (a hang is killed with SIGKILL)\n"
                                           << helper.output() << helper.errors();
    EXPECT_EQ(helper.output(), "") << "translated, or survived";

    const auto fatal = LinesWith(helper.errors(), "FATAL");
    ASSERT_EQ(fatal.size(), 1u) << helper.errors();
    std::smatch dump;
    EXPECT_TRUE(std::regex_match(
        fatal[0], dump,
        std::regex("KOBService\\[\\d+\\]: " + c.line +
                   ": the process ends\\. Dump: '(.*/ErrorReports/KOBService_[^/]*\\.dmp)'\\.")))
        << fatal[0];
    EXPECT_NE(helper.errors().find(c.before), std::string::npos) << helper.errors();
    EXPECT_LT(helper.errors().find(c.before), helper.errors().find("FATAL"));

    const auto dumps = Entries(work.file("ErrorReports"));
    ASSERT_EQ(dumps.size(), 1u);
    EXPECT_EQ(dump[1].str(), work.file("ErrorReports/" + dumps[0]));
    const std::string text = readFile(work.file("ErrorReports/" + dumps[0]));
    EXPECT_NE(text.find(c.record), std::string::npos) << text.substr(0, 400);
    EXPECT_NE(text.find("\nthread: "), std::string::npos);
    EXPECT_TRUE(text.size() > 12 && text.compare(text.size() - 12, 12, "end of dump\n") == 0);
  }
}

TEST_F(Endings, AnAllocationThatFailsIsReportedOnceAndThrowsBadAlloc) {
  ChildProcess helper(FAULTSNAP_HELPER, {"out-of-memory"}, {}, "", dir.path());
  helper.wait();
  ASSERT_TRUE(helper.exited()) << helper.output() << helper.errors();
  EXPECT_EQ(helper.exitCode(), 0);
  const auto dumps = Entries(dir.file("ErrorReports"));
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_EQ(helper.output(),
            "bad_alloc\n"
            "log ERROR StructuredException::NewHandler\n"
            "log FATAL handling a structured exception\n"
            "log INFO Creating a minidump at '" +
                dir.file("ErrorReports/" + dumps[0]) + "'\n");
}

}  // namespace
