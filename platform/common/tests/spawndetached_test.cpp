// The detached start: what it refuses, the error numbers of programs that
// cannot be executed, no child left to the caller, and the arguments and
// environment a started program receives (a shell that writes them into a
// FIFO the test reads), and the process descriptor of a started program.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/envmap.h"

namespace {

int spawn(const char* path, std::vector<std::string> args, std::vector<std::string> env = {}) {
  Common::CStringArray argv(std::move(args));
  Common::CStringArray envp(std::move(env));
  return Common::SpawnDetached(path, argv, envp);
}

// True when the calling process has no child at all, running or zombie.
bool hasNoChild() {
  int status = 0;
  return ::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/spawndetached.XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
  std::string path;
};

TEST(SpawnDetached, RefusesWhatCannotBeStarted) {
  TempDir dir;
  const std::string plain = dir.path + "/plain";
  ASSERT_EQ(std::system(("touch '" + plain + "'").c_str()), 0);
  struct Case {
    const char* path;
    std::vector<std::string> args;
    int error;
  };
  const Case cases[] = {
      {nullptr, {"x"}, EINVAL},
      {"/bin/true", {}, EINVAL},
      {"/nonexistent/program", {"program"}, ENOENT},
      {"", {"empty"}, ENOENT},
      {plain.c_str(), {"plain"}, EACCES},
      {"/tmp", {"directory"}, EACCES},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(spawn(c.path, c.args), c.error) << (c.path != nullptr ? c.path : "(null)");
  }
  EXPECT_EQ(spawn("/bin/true", {"true"}), 0);
  // The middle process was reaped, the children belong to init.
  EXPECT_TRUE(hasNoChild());
}

TEST(SpawnDetached, TheProgramGetsExactlyItsArgumentsAndEnvironment) {
  TempDir dir;
  const std::string fifo = dir.path + "/out";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // No writer yet: poll waits for the child's line instead of seeing an end.
  const int in = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(in, 0);

  // Nothing of this process's environment (HOME) reaches the child.
  ::setenv("HOME", "/root", 0);
  const std::string script = "echo \"$0|$1|$GREETING|${HOME-unset}\" > " + fifo;
  ASSERT_EQ(spawn("/bin/sh", {"sh", "-c", script, "first", "second"}, {"GREETING=hello world"}), 0);
  std::string text;
  char buffer[256];
  for (;;) {
    struct pollfd entry = {in, POLLIN, 0};
    ASSERT_EQ(::poll(&entry, 1, 10000), 1) << "no output from the child";
    const ssize_t n = ::read(in, buffer, sizeof(buffer));
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(in);
  EXPECT_EQ(text, "first|second|hello world|unset\n");
}

// The process descriptor handed back names the started program: not
// readable while it runs, readable once it has ended (killed through the
// descriptor itself, so that no other process can be hit); none when the
// start failed.
TEST(SpawnDetached, HandsBackTheStartedProgramsProcessDescriptor) {
  Common::CStringArray envp(std::vector<std::string>{});
  int processFd = 0;
  Common::CStringArray missing(std::vector<std::string>{"program"});
  EXPECT_EQ(Common::SpawnDetached("/nonexistent/program", missing, envp, &processFd), ENOENT);
  EXPECT_EQ(processFd, -1);

  Common::CStringArray sleeper(std::vector<std::string>{"sleep", "600"});
  ASSERT_EQ(Common::SpawnDetached("/bin/sleep", sleeper, envp, &processFd), 0);
  ASSERT_GE(processFd, 0);
  EXPECT_NE(::fcntl(processFd, F_GETFD) & FD_CLOEXEC, 0);
  pollfd ended = {processFd, POLLIN, 0};
  EXPECT_EQ(::poll(&ended, 1, 0), 0);
  ASSERT_EQ(::syscall(SYS_pidfd_send_signal, processFd, SIGKILL, nullptr, 0), 0);
  EXPECT_EQ(::poll(&ended, 1, 60000), 1);
  ::close(processFd);
  EXPECT_TRUE(hasNoChild());
}

}  // namespace
