// A program under test in a process of its own (see childprocess.h).
#include "testing/childprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

// The environment of this process: environmentWith copies it as the base of a child's environment.
extern char** environ;

namespace kobtest {
namespace {

// Against a hung program: nothing a test waits for takes this long.
constexpr auto kPatience = std::chrono::seconds(60);

// Keeps every entry whose name (the text before the first '=') is not among `changes`, then
// appends each change with a non-empty value, so an empty value removes a variable. Example:
// environ {PATH=/bin, HOME=/h} with changes {HOME:"", LANG:"C"} gives {PATH=/bin, LANG=C}.
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& changes) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    if (changes.count(text.substr(0, text.find('='))) == 0) entries.push_back(text);
  }
  for (const auto& [name, value] : changes) {
    if (!value.empty()) entries.push_back(name + "=" + value);
  }
  return entries;
}

// Pointers into `texts`, ended by the null that posix_spawn needs; they stay valid only while
// `texts` lives and is not resized.
std::vector<char*> pointersTo(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& path, const std::vector<std::string>& arguments,
                           const std::map<std::string, std::string>& environment,
                           const std::string& argv0, const std::string& workDir) {
  int out[2];
  int err[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the child; the dup2 actions below still give the
  // child its stdout and stderr, because a descriptor made by dup2 does not keep the close-on-exec
  // flag.
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input is /dev/null, so a child that reads its input sees end-of-file at once and
  // never waits on the test.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (!workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
  // argv[0] is `argv0` when one is given, else the path that is started.
  std::vector<std::string> argvTexts{argv0.empty() ? path : argv0};
  argvTexts.insert(argvTexts.end(), arguments.begin(), arguments.end());
  std::vector<std::string> envTexts = environmentWith(environment);
  std::vector<char*> argv = pointersTo(argvTexts);
  std::vector<char*> envp = pointersTo(envTexts);
  const int failed = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops its copies of the write ends, so a read sees end-of-file once the child has
  // closed its own copies.
  close(out[1]);
  close(err[1]);
  outFd_ = out[0];
  errFd_ = err[0];
  if (failed != 0) {
    pid_ = -1;
    close(outFd_);
    close(errFd_);
    throw std::runtime_error("cannot start " + path + ": " + std::strerror(failed));
  }
}

// A child still running is killed and reaped so that no zombie is left behind.
ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
  }
  if (outFd_ >= 0) close(outFd_);
  if (errFd_ >= 0) close(errFd_);
}

// Returns false only once both streams have closed; a time-out or a poll error also returns true.
// Each call reads at most 4096 bytes from each ready stream. poll skips an entry whose descriptor
// is negative.
bool ChildProcess::readSome(int timeoutMs) {
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  if (outFd_ < 0 && errFd_ < 0) return false;
  if (poll(fds, 2, timeoutMs) <= 0) return true;
  struct Stream {
    int& fd;
    std::string& text;
    short events;
  } streams[] = {{outFd_, out_, fds[0].revents}, {errFd_, err_, fds[1].revents}};
  for (Stream& stream : streams) {
    if (stream.fd < 0 || stream.events == 0) continue;
    char buffer[4096];
    const ssize_t n = read(stream.fd, buffer, sizeof buffer);
    if (n > 0) {
      stream.text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      close(stream.fd);
      stream.fd = -1;
    }
  }
  return true;
}

// Matches only complete lines of stdout. The leading "\n" lets the first line match: out_
// "ready\n" becomes "\nready\n", which contains "\nready\n". A last line still missing its newline
// does not match yet.
bool ChildProcess::waitForLine(const std::string& line) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  const std::string wanted = "\n" + line + "\n";
  while (("\n" + out_).find(wanted) == std::string::npos) {
    // Gives up once stdout has closed or kPatience has passed.
    if (outFd_ < 0 || std::chrono::steady_clock::now() > deadline) return false;
    readSome(100);
  }
  return true;
}

void ChildProcess::signal(int number) {
  if (pid_ > 0) kill(pid_, number);
}

// Drains both pipes until both close, so a child that writes a lot never blocks on a full pipe.
// When that takes longer than kPatience, the child is killed. The waitpid is retried on EINTR.
void ChildProcess::wait() {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (readSome(100)) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      break;
    }
  }
  if (pid_ > 0) {
    while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
}

bool ChildProcess::exited() const { return WIFEXITED(status_); }

// -1 when the child did not exit normally, e.g. when a signal ended it.
int ChildProcess::exitCode() const { return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }

bool ChildProcess::killedBy(int signalNumber) const {
  return WIFSIGNALED(status_) && WTERMSIG(status_) == signalNumber;
}

}  // namespace kobtest
