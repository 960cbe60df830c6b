// A stack overflow on the service's own threads (a commit thread, a worker of
// the retrieval pool) is reported by crash reporting like one on any other
// thread: the process ends with SIGSEGV, a FATAL line on standard error and a
// dump, since these threads are equipped with an alternate signal stack when
// they start. Caused for real in a helper program, waited for with a bound
// that only a hang reaches.
#include <signal.h>

#include <filesystem>
#include <regex>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "testing/childprocess.h"
#include "testing/scratchdir.h"

namespace {

TEST(ThreadFault, AStackOverflowOnAServiceThreadIsReportedAndDumped) {
  for (const char* where : {"commit-thread", "retrieval-pool"}) {
    SCOPED_TRACE(where);
    kobtest::ScratchDir work;
    // Default dump settings: no settings file, nothing from the environment.
    kobtest::ChildProcess helper(KOBSERVICE_THREADFAULT, {where},
                                 {{"FAULTSNAP_SETTINGS", work.file("none.conf")},
                                  {"VAVOROVEQUICK", ""},
                                  {"VAVOROVE_OPEN_VISUAL_STUDIO", ""}},
                                 "", work.path());
    helper.wait();
    EXPECT_TRUE(helper.killedBy(SIGSEGV)) << helper.output() << helper.errors();
    EXPECT_EQ(helper.output(), "");
    std::smatch line;
    ASSERT_TRUE(std::regex_search(
        helper.errors(), line,
        std::regex("KOBService\\[\\d+\\]: FATAL handling a structured exception 0xC00000FD "
                   "\\(The thread used up its stack\\) in thread \\d+ .* a stack overflow: the "
                   "process ends\\. Dump: '([^']*)'\\.\n")))
        << helper.errors();
    std::vector<std::string> dumps;
    std::error_code none;
    for (const auto& entry :
         std::filesystem::directory_iterator(work.file("ErrorReports"), none)) {
      dumps.push_back(entry.path().string());
    }
    ASSERT_EQ(dumps.size(), 1u);
    EXPECT_EQ(line[1].str(), dumps[0]);
    EXPECT_NE(kobtest::readFile(dumps[0]).find("\ncode: 0xC00000FD\nsignal: SIGSEGV\n"),
              std::string::npos);
  }
}

}  // namespace
