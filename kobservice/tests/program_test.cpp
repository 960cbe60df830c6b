// The KOBService program as a user starts it: linked into a temporary
// directory that holds its own "KOBServiceLogConfig.cfg" and "KOBConfig.xml".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kobclient.h"
#include "programrun.h"

namespace {

namespace fs = std::filesystem;

const char kProgram[] = KOBSERVICE_PROGRAM;

// A TCP port nothing listens on at the moment.
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

bool Listening(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

// A program directory: the program linked in, its two files beside it.
class ProgramDirectory : public ::testing::Test {
 protected:
  ProgramDirectory() {
    char pattern[] = "/tmp/kobservice-program.XXXXXX";
    root_ = mkdtemp(pattern);
    dir_ = root_ / "bin";
    fs::create_directories(dir_);
    fs::create_symlink(kProgram, dir_ / "KOBService");
    std::ofstream(dir_ / "KOBServiceLogConfig.cfg")
        << "log4j.rootLogger=INFO, out\n"
           "log4j.appender.out=org.apache.log4j.ConsoleAppender\n"
           "log4j.appender.out.layout=org.apache.log4j.PatternLayout\n"
           "log4j.appender.out.layout.ConversionPattern=%p %c - %m%n\n";
    port_ = FreePort();
    WriteConfig(dir_, "<ListenPort>" + std::to_string(port_) + "</ListenPort><DBConnectString>" + dir_.string() +
                          "</DBConnectString>");
  }
  ~ProgramDirectory() override { fs::remove_all(root_); }

  static void WriteConfig(const fs::path& dir, const std::string& keys) {
    std::ofstream(dir / "KOBConfig.xml") << "<KOBConfig>" << keys << "</KOBConfig>\n";
  }
  std::string Program() const { return (dir_ / "KOBService").string(); }

  fs::path root_, dir_;
  int port_ = 0;
};

TEST_F(ProgramDirectory, AnyOtherCommandLineEndsWithMinusOneAndNoOutput) {
  const std::vector<std::vector<std::string>> commandLines = {
      {"--Console"}, {"-console"}, {"--console", "x"}, {"foo"}, {"--install", "--console"}, {""}};
  for (const auto& arguments : commandLines) {
    ProgramRun run(Program(), Program(), arguments, dir_.string());
    EXPECT_EQ(run.Wait(), 255) << arguments[0];
    EXPECT_EQ(run.Out(), "") << arguments[0];
    EXPECT_EQ(run.Err(), "") << arguments[0];
    EXPECT_FALSE(Listening(port_));
  }
}

TEST_F(ProgramDirectory, SwitchesOfTheHostRunnerAreNotAvailableYet) {
  for (const auto& arguments : std::vector<std::vector<std::string>>{{}, {"--install"}, {"--uninstall"}}) {
    ProgramRun run(Program(), Program(), arguments, dir_.string());
    EXPECT_EQ(run.Wait(), 2);
    const std::string err = run.Err();
    EXPECT_NE(err.find("not available"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_FALSE(Listening(port_));
  }
}

// Started in the console, it logs its start, serves the root object on its
// port, and each of the three signals ends it with 0.
TEST_F(ProgramDirectory, ConsoleRunServesUntilASignal) {
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    ProgramRun run(Program(), Program(), {"--console"}, root_.string());
    ASSERT_TRUE(run.AwaitOutput("INFO KOBService.Service - Initializing KOB service at URL tcp://:" +
                                std::to_string(port_) + "\n"))
        << run.Out() << run.Err();
    const std::string out = run.Out();
    EXPECT_NE(out.find("INFO KOBService.Main - Starting KOB service 1.12.0.7 from console\n"), std::string::npos);
    EXPECT_NE(out.find("WARN KOBService.Service - No TokenMarkers configured"), std::string::npos);
    // The port is bound last in the start.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!Listening(port_) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    {
      kobservicetest::KobClient client(port_);
      Common::SmartPtr<kob::IKOB> root = client.Root();
      ASSERT_TRUE(root);
      EXPECT_EQ(root->getId(), 2);
    }
    run.Signal(signal);
    EXPECT_EQ(run.Wait(), 0) << signal;
    EXPECT_NE(run.Out().find("INFO KOBService.Service - Exiting KOB service\n"), std::string::npos);
    EXPECT_EQ(run.Err(), "");
    EXPECT_FALSE(Listening(port_));
  }
}

// The directory of the program's path as started holds its files: a path
// through the link, a relative path, a bare name (the current directory),
// and backslashes taken as separators. Each directory names another
// database type, which the refusal message shows.
TEST_F(ProgramDirectory, FilesComeFromTheProgramsDirectory) {
  const fs::path cwd = root_ / "cwd";
  const fs::path backslashed = root_ / "bs";
  fs::create_directories(cwd);
  fs::create_directories(backslashed);
  WriteConfig(dir_, "<DBType>inProgramDirectory</DBType>");
  WriteConfig(cwd, "<DBType>inCurrentDirectory</DBType>");
  WriteConfig(backslashed, "<DBType>inBackslashedDirectory</DBType>");
  struct Case {
    std::string argv0;
    fs::path cwd;
    std::string type;
  };
  const Case cases[] = {
      {Program(), cwd, "inProgramDirectory"},
      {"../bin/KOBService", cwd, "inProgramDirectory"},
      {"KOBService", cwd, "inCurrentDirectory"},
      {(root_ / "bs").string() + "\\KOBService", cwd, "inBackslashedDirectory"},
  };
  for (const Case& c : cases) {
    ProgramRun run(Program(), c.argv0, {"foo"}, c.cwd.string());
    EXPECT_EQ(run.Wait(), 1) << c.argv0;
    // (Without a logging configuration in that directory log4cxx says so
    // first.)
    const std::string err = run.Err();
    const std::string expected = "Unknown database type " + c.type + "\n";
    EXPECT_TRUE(err.size() >= expected.size() && err.compare(err.size() - expected.size(), expected.size(), expected) == 0)
        << c.argv0 << ": " << err;
  }
}

TEST_F(ProgramDirectory, ARefusedConfigurationEndsEveryCommandLineWithOne) {
  struct Case {
    const char* keys;
    const char* message;
  };
  const Case cases[] = {
      {"<DBType>sqlite</DBType>", "Unknown database type sqlite\n"},
      {"<TokenMarkers>1 2 x 4 5</TokenMarkers>", "Invalid TokenMarkers value 1 2 x 4 5\n"},
  };
  for (const Case& c : cases) {
    WriteConfig(dir_, c.keys);
    for (const auto& arguments : std::vector<std::vector<std::string>>{{"--console"}, {"foo"}, {}}) {
      ProgramRun run(Program(), Program(), arguments, dir_.string());
      EXPECT_EQ(run.Wait(), 1);
      EXPECT_EQ(run.Err(), c.message);
      EXPECT_EQ(run.Out().find("Starting KOB service"), std::string::npos);
    }
  }
}

TEST_F(ProgramDirectory, AStartThatFailsEndsWithOne) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port_));
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  listen(fd, 1);
  ProgramRun run(Program(), Program(), {"--console"}, dir_.string());
  EXPECT_EQ(run.Wait(), 1);
  EXPECT_NE(run.Err().find("Starting the KOB service failed: "), std::string::npos) << run.Err();
  EXPECT_NE(run.Out().find("ERROR KOBService.Service - Starting the KOB service failed: "), std::string::npos);
  EXPECT_EQ(run.Out().find("Exiting KOB service"), std::string::npos);
  close(fd);
}

}  // namespace
