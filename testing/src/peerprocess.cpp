// Starting and ending the test peer process.
#include "testing/peerprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

#include "testing/eventually.h"
#include "testing/failure.h"

// The peer inherits this process's environment.
extern char** environ;

namespace kobtest {

PeerProcess::PeerProcess(const std::string& path, int dispatcherThreads,
                         std::chrono::milliseconds quitPatience,
                         const std::vector<std::string>& arguments)
    : path_(path), quitPatience_(quitPatience) {
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The peer's standard input and output are the pipes; its standard error is inherited unchanged.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const std::string threads = std::to_string(dispatcherThreads);
  // argv is the path, the thread count and then `arguments`. The pointers point into strings that
  // outlive the posix_spawn call.
  std::vector<char*> argv{const_cast<char*>(path.c_str()), const_cast<char*>(threads.c_str())};
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  const int failed = ::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // The parent keeps only the write end toward the peer and the read end from it; closing toPeer_
  // ends the peer's input.
  toPeer_ = in[1];
  fromPeer_ = out[0];
  if (failed != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + path);
  }
  // Reads one byte at a time so that nothing after the first line is taken from the pipe.
  // End-of-file also stops the read.
  char c;
  while (::read(fromPeer_, &c, 1) == 1 && c != '\n') uri_ += c;
  // An empty first line, or end-of-file before any byte, counts as no URI.
  if (uri_.empty()) throw std::runtime_error("the peer reported no URI");
}

// Ending a running peer goes through quit(), so it may wait up to quitPatience_.
PeerProcess::~PeerProcess() {
  if (pid_ > 0) {
    quit();
  }
  if (toPeer_ >= 0) ::close(toPeer_);
  if (fromPeer_ >= 0) ::close(fromPeer_);
}

// The wait status is discarded.
void PeerProcess::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

int PeerProcess::quit() {
  if (pid_ <= 0) return -1;
  static const char command[] = "quit\n";
  // A failed write is ignored: the peer has gone, and the wait below reaps it.
  if (::write(toPeer_, command, sizeof(command) - 1) < 0) {
    // Gone already; the wait below reaps it.
  }
  int status = 0;
  // Ended: reaped now, or by someone else (ECHILD).
  const auto ended = [&] {
    const pid_t reaped = ::waitpid(pid_, &status, WNOHANG);
    return reaped == pid_ || (reaped < 0 && errno != EINTR);
  };
  // Once the patience has run out, the failure is reported, the peer is killed, and it is reaped
  // with a blocking wait that is retried on EINTR.
  if (!eventually(ended, quitPatience_)) {
    reportFailure("the peer " + path_ + " (pid " + std::to_string(pid_) + ") did not exit within " +
                  std::to_string(quitPatience_.count()) + " ms of \"quit\"; killed");
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // After this, the destructor and a second quit() or kill() do nothing.
  pid_ = -1;
  return status;
}

}  // namespace kobtest
