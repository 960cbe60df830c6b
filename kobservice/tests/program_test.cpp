// The KOBService program as a user starts it: linked into a temporary
// directory that holds its own "KOBServiceLogConfig.cfg" and "KOBConfig.xml"
// (command lines, program directory, console run and signals, refused
// configurations, a start that fails).
#include <signal.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "programfixture.h"
#include "testing/eventually.h"
#include "testing/notifysocket.h"
#include "testing/rawsocket.h"
#include "testing/scratchdir.h"

namespace kobprogramtest {
namespace {

using CommandLineTest = ProgramTest;

// Nothing is started, written or said for a command line that is not one
// of the switches.
TEST_F(CommandLineTest, AnyOtherCommandLineEndsWithMinusOneAndNoOutput) {
  const std::vector<std::vector<std::string>> commandLines = {
      {"--Console"}, {"-console"}, {"--console", "x"}, {"foo"}, {"--install", "--console"},
      {""},          {"--INSTALL"}};
  for (const auto& arguments : commandLines) {
    const Outcome run = RunToEnd(arguments);
    EXPECT_EQ(run.code, 255) << arguments[0];
    EXPECT_EQ(run.out, "") << arguments[0];
    EXPECT_EQ(run.err, "") << arguments[0];
    EXPECT_FALSE(kobtest::acceptsConnections(port_));
    EXPECT_EQ(kobtest::listDirectory(units_), "");
    EXPECT_EQ(kobtest::listDirectory(bin_), "KOBConfig.xml KOBService KOBServiceLogConfig.cfg");
  }
}

// Started in the console, it logs its start, serves the root object on its
// port, and each of the three signals ends it with 0.
TEST_F(CommandLineTest, ConsoleRunServesUntilASignal) {
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    auto run = Start({"--console"}, {}, "", scratch_.path());
    ASSERT_TRUE(
        run->waitForLine("INFO KOBService.Service - Initializing KOB service at URL tcp://:" +
                         std::to_string(port_)))
        << run->output() << run->errors();
    EXPECT_NE(
        run->output().find("INFO KOBService.Main - Starting KOB service 1.12.0.7 from console\n"),
        std::string::npos);
    EXPECT_NE(run->output().find("WARN KOBService.Service - No TokenMarkers configured"),
              std::string::npos);
    // The port is bound last in the start.
    ASSERT_TRUE(kobtest::eventually([this] { return kobtest::acceptsConnections(port_); },
                                    std::chrono::seconds(30)));
    ExpectRootServed(port_);
    run->signal(signal);
    const Outcome end = Finish(*run);
    EXPECT_EQ(end.code, 0) << signal;
    EXPECT_NE(end.out.find("INFO KOBService.Service - Exiting KOB service\n"), std::string::npos);
    EXPECT_EQ(end.err, "");
    EXPECT_FALSE(kobtest::acceptsConnections(port_));
  }
}

// The directory of the program's path as started holds its files: a path
// through the link, a relative path, a bare name (the current directory),
// and backslashes taken as separators. Each directory names another
// database type, which the refusal message shows.
TEST_F(CommandLineTest, FilesComeFromTheProgramsDirectory) {
  const std::string cwd = scratch_.file("cwd");
  const std::string backslashed = scratch_.file("bs");
  ASSERT_EQ(mkdir(cwd.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(backslashed.c_str(), 0755), 0);
  WriteConfig(bin_, "<DBType>inProgramDirectory</DBType>");
  WriteConfig(cwd, "<DBType>inCurrentDirectory</DBType>");
  WriteConfig(backslashed, "<DBType>inBackslashedDirectory</DBType>");
  struct Case {
    std::string argv0;
    std::string type;
  };
  const Case cases[] = {
      {Program(), "inProgramDirectory"},
      {"../bin/KOBService", "inProgramDirectory"},
      {"KOBService", "inCurrentDirectory"},
      {backslashed + "\\KOBService", "inBackslashedDirectory"},
  };
  for (const Case& c : cases) {
    const Outcome run = RunToEnd({"foo"}, {}, c.argv0, cwd);
    EXPECT_EQ(run.code, 1) << c.argv0;
    // (Without a logging configuration in that directory log4cxx says so
    // first.)
    const std::string expected = "Unknown database type " + c.type + "\n";
    EXPECT_TRUE(run.err.size() >= expected.size() &&
                run.err.compare(run.err.size() - expected.size(), expected.size(), expected) == 0)
        << c.argv0 << ": " << run.err;
  }
}

// The configuration is read before the command line is looked at: every
// command line ends with the refusal (logged where the exception is made),
// and no runner is called.
TEST_F(CommandLineTest, ARefusedConfigurationEndsEveryCommandLineWithOne) {
  struct Case {
    const char* keys;
    std::string message;
  };
  const std::string file = "Configuration file " + bin_ + "/KOBConfig.xml: ";
  const Case cases[] = {
      {"<DBType>sqlite</DBType>", "Unknown database type sqlite\n"},
      {"<TokenMarkers>1 2 x 4 5</TokenMarkers>", "Invalid TokenMarkers value 1 2 x 4 5\n"},
      {"<ListenPort>abc</ListenPort>", file + "ListenPort \"abc\" is not a whole number\n"},
      {"<ListenPort>70000</ListenPort>", file + "ListenPort 70000 is outside 0 to 65535\n"},
      {"<ListenPort>1",
       file + "not well-formed XML at line 1, column 27: Start-end tags mismatch\n"},
  };
  for (const Case& c : cases) {
    WriteConfig(bin_, c.keys);
    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {"--console"}, {"foo"}, {}, {"--install"}, {"--uninstall"}}) {
      const Outcome run = RunToEnd(arguments);
      EXPECT_EQ(run.code, 1);
      EXPECT_EQ(run.err, c.message);
      EXPECT_EQ(run.out.find("KOBService.Main"), std::string::npos) << run.out;
      EXPECT_EQ(kobtest::listDirectory(units_), "");
    }
  }
}

// A start that fails (the port is taken) ends the console run and the
// service run with 1 and the reason on the standard error stream; the
// service run reports start pending, then stopped.
TEST_F(CommandLineTest, AStartThatFailsEndsWithOne) {
  reserved_.occupy();
  kobtest::writeFile(UnitFile(), "[Unit]\n");
  kobtest::NotifySocket notify(scratch_.path());
  for (const auto& arguments : std::vector<std::vector<std::string>>{{"--console"}, {}}) {
    const Outcome run = RunToEnd(arguments, {{"NOTIFY_SOCKET", notify.path()}});
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.err.find("Starting the KOB service failed: "), std::string::npos) << run.err;
    EXPECT_NE(run.out.find("ERROR KOBService.Service - Starting the KOB service failed: "),
              std::string::npos);
    EXPECT_EQ(run.out.find("Exiting KOB service"), std::string::npos);
  }
  EXPECT_EQ(notify.take(), (std::vector<std::string>{
                               "STATUS=Starting (step 1)\nEXTEND_TIMEOUT_USEC=60000000",
                               "STATUS=Stopped",
                           }));
}

}  // namespace
}  // namespace kobprogramtest
