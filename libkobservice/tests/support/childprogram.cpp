// A helper program of the service tests in a process of its own.
#include "childprogram.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "testing/eventually.h"

// The child gets the test process's own environment.
extern char** environ;

namespace kobservicetest {

ChildProgram::ChildProgram(const std::string& path, const std::vector<std::string>& arguments,
                           const std::function<bool(const std::string& line)>& ready) {
  int in[2], out[2];
  // Both pipes are close-on-exec, so the child keeps only the ends that dup2 places on its
  // standard input and output; dup2 clears that flag on the copies.
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    throw std::runtime_error("pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  const int failed = ::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  input_ = in[1];
  if (failed != 0) {
    pid_ = -1;
    ::close(out[0]);
    ::close(input_);
    throw std::runtime_error("cannot start " + path);
  }
  std::string line;
  char c;
  // Reads one byte at a time and stops right after the accepted line, leaving later output unread;
  // a last line without a newline never reaches ready.
  while (::read(out[0], &c, 1) == 1) {
    if (c != '\n') {
      line += c;
      continue;
    }
    if (ready(line)) break;
    line.clear();
  }
  ::close(out[0]);
}

ChildProgram::~ChildProgram() {
  if (input_ >= 0) ::close(input_);
  // Blocks until the program ends, which the closed input asks it to do.
  if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
}

void ChildProgram::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

int ChildProgram::Stop(std::chrono::milliseconds bound) {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
  if (pid_ <= 0) return -1;
  int status = 0;
  // Polls with WNOHANG, so the wait gives up once bound has passed.
  const bool ended = kobtest::eventually(
      [&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, bound);
  if (!ended) {
    Kill();
    return -1;
  }
  pid_ = -1;
  return status;
}

ServiceProcess::ServiceProcess(const std::string& program, const std::string& directory,
                               const std::vector<std::string>& more)
    : program_(program, [&] {
        std::vector<std::string> arguments{directory};
        arguments.insert(arguments.end(), more.begin(), more.end());
        return arguments;
      }(), [this](const std::string& line) {
        // Only a line starting with "port " counts: "port 4711" sets port_ to 4711 and ends the
        // reading, while other lines are skipped.
        if (line.rfind("port ", 0) != 0) return false;
        port_ = std::stoi(line.substr(5));
        return true;
      }) {}

}  // namespace kobservicetest
