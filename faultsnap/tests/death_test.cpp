// Faults that end the process, each in a child process of its own (a death
// test): the settings that end it after the dump or ask for a debugger break,
// a fault on the thread that loaded faultsnap, a stack overflow, a signal
// sent by another process, and a fault inside the handler itself. The child
// writes crash reporting's log lines to its standard error.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <log4cxx/appenderskeleton.h>
#include <log4cxx/consoleappender.h>
#include <log4cxx/logger.h>
#include <log4cxx/patternlayout.h>

#include "faulttesting.h"
#include "testing/stackoverflow.h"
#include "zeltotools/debuggerbreak.h"

namespace {

using faulttest::Entries;
using faulttest::readFile;
using faulttest::RunOnPlatformThread;
using ::testing::ExitedWithCode;
using ::testing::HasSubstr;
using ::testing::KilledBySignal;
using ::testing::Not;

const char kReported[] = "FATAL handling a structured exception\nINFO Creating a minidump at '";

// In the child: no core file, and every line of crash reporting on standard
// error as it is written.
void PrepareToDie() {
  const rlimit none = {0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
  const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("zeltotools.common.ZeltoException");
  logger->addAppender(std::make_shared<log4cxx::ConsoleAppender>(
      std::make_shared<log4cxx::PatternLayout>(LOG4CXX_STR("%p %m%n")), LOG4CXX_STR("System.err")));
  logger->setLevel(log4cxx::Level::getAll());
  logger->setAdditivity(false);
}

// An appender that faults while it appends.
class FaultingAppender : public log4cxx::AppenderSkeleton {
 public:
  void close() override {}
  bool requiresLayout() const override { return false; }

 protected:
  void append(const log4cxx::spi::LoggingEventPtr&, log4cxx::helpers::Pool&) override {
    faulttest::NullWrite();
  }
};

class Dying : public ::testing::Test, protected faulttest::FaultScene {};

TEST_F(Dying, QuickSettingsEndTheProcessWithExitCodeOneAfterTheDump) {
  EXPECT_EXIT(
      {
        PrepareToDie();
        ::setenv("VAVOROVEQUICK", "1", 1);
        RunOnPlatformThread(faulttest::NullWrite);
      },
      ExitedWithCode(1), kReported);
  const auto dumps = Entries(dir.file("ErrorReports"));
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_NE(readFile(dir.file("ErrorReports/" + dumps[0])).find("\ncode: 0xC0000005\n"),
            std::string::npos);
}

TEST_F(Dying, TheDebuggerSettingsRequestABreakAndLetTheFaultEndTheProcess) {
  EXPECT_EXIT(
      {
        PrepareToDie();
        ::setenv("VAVOROVEQUICK", "1", 1);
        ::setenv("VAVOROVE_OPEN_VISUAL_STUDIO", "1", 1);
        ZeltoCommon::SetDebuggerBreakHook([] {
          static const char line[] = "debugger break requested\n";
          faulttest::WriteAll(2, line, sizeof line - 1);
        });
        RunOnPlatformThread(faulttest::NullWrite);
      },
      KilledBySignal(SIGSEGV), "FATAL handling a structured exception\ndebugger break requested\n");
  EXPECT_TRUE(Entries(dir.path()).empty());
}

TEST_F(Dying, AFaultOnTheLoadingThreadIsDumpedAndEndsTheProcess) {
  EXPECT_EXIT(
      {
        PrepareToDie();
        faulttest::NullWrite();
      },
      KilledBySignal(SIGSEGV),
      "FATAL handling a structured exception 0xC0000005 .* in the program, on the main thread: "
      "the process ends. Dump: '.*/ErrorReports/KOBService_.*[.]dmp'[.]\n");
  const auto dumps = Entries(dir.file("ErrorReports"));
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_NE(readFile(dir.file("ErrorReports/" + dumps[0])).find("\nsignal: SIGSEGV\n"),
            std::string::npos);
}

TEST_F(Dying, AStackOverflowIsDumpedAndEndsTheProcess) {
  EXPECT_EXIT(
      {
        PrepareToDie();
        RunOnPlatformThread([] { kobtest::UseUpTheStack(); }, 256 * 1024);
      },
      KilledBySignal(SIGSEGV),
      "FATAL handling a structured exception 0xC00000FD [(]The thread used up its stack[)] in "
      "thread [0-9]+ \"faultsnap_tests\" at 0x[0-9A-F]+ in the program, a stack overflow: the "
      "process ends. Dump: '");
  const auto dumps = Entries(dir.file("ErrorReports"));
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_NE(readFile(dir.file("ErrorReports/" + dumps[0])).find("\ncode: 0xC00000FD\n"),
            std::string::npos);
}

TEST_F(Dying, ASignalSentByAProcessTakesItsDefaultAction) {
  EXPECT_EXIT(
      {
        PrepareToDie();
        RunOnPlatformThread([] {
          ::kill(::getpid(), SIGSEGV);
          ::pause();
        });
      },
      KilledBySignal(SIGSEGV), Not(HasSubstr("FATAL")));
  EXPECT_TRUE(Entries(dir.path()).empty());
}

TEST_F(Dying, AFaultInsideTheHandlerTakesTheDefaultAction) {
  EXPECT_EXIT(
      {
        PrepareToDie();
        log4cxx::Logger::getLogger("zeltotools.common.ZeltoException")
            ->addAppender(std::make_shared<FaultingAppender>());
        RunOnPlatformThread([] {
          try {
            faulttest::NullWrite();
          } catch (...) {
            ::_exit(3);  // translated after all: not what is expected
          }
        });
      },
      KilledBySignal(SIGSEGV), "FATAL handling a structured exception");
  // The dump came first.
  EXPECT_EQ(Entries(dir.file("ErrorReports")).size(), 1u);
}

}  // namespace
