// The program as a child process.
#include "programrun.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

extern char** environ;

ProgramRun::ProgramRun(const std::string& file, const std::string& argv0, const std::vector<std::string>& arguments,
                       const std::string& cwd) {
  int out[2], err[2];
  // O_CLOEXEC keeps these pipe ends out of the child apart from the dup2 copies, so the readers
  // get end of file once the child's stdout and stderr close.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // The change of directory happens in the child before the program runs, so this process's own
  // directory stays the same.
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  // The child starts with no signal blocked, whatever this thread blocks.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  // The mask set above takes effect only with this flag.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> argv;
  // argv[0] may differ from the file that is run, so the program sees whatever path the caller
  // chose.
  argv.push_back(const_cast<char*>(argv0.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  // posix_spawn returns an error number rather than setting errno; environ hands on this process's
  // environment.
  const int failed = posix_spawn(&pid_, file.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The parent closes its write ends; otherwise read in Collect would never see end of file.
  close(out[1]);
  close(err[1]);
  if (failed != 0) throw std::runtime_error("cannot start " + file);
  // One thread per pipe drains each pipe, so a child that fills one pipe is not blocked while the
  // other is being read.
  outReader_ = std::thread(&ProgramRun::Collect, this, out[0], &out_);
  errReader_ = std::thread(&ProgramRun::Collect, this, err[0], &err_);
}

ProgramRun::~ProgramRun() {
  // A run that was never awaited, or whose Wait timed out, is killed and reaped, which also lets
  // the readers reach end of file before they are joined.
  if (!ended_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  JoinReaders();
}

void ProgramRun::JoinReaders() {
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
}

void ProgramRun::Collect(int fd, std::string* into) {
  char buffer[4096];
  for (;;) {
    // A return of 0 means end of file once every write end is closed; a negative return also ends
    // the collection.
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    // The lock is held for each chunk only, so Out and Err can take copies while reading goes on.
    std::lock_guard<std::mutex> lock(mutex_);
    into->append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
}

bool ProgramRun::AwaitOutput(const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The loop polls every 10 ms and copies the whole output under the lock on each pass.
  while (std::chrono::steady_clock::now() < deadline) {
    if (Out().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void ProgramRun::Signal(int signal) { kill(pid_, signal); }

int ProgramRun::Wait() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    // WNOHANG keeps the loop on its own 60 s deadline instead of blocking in waitpid.
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      ended_ = true;
      JoinReaders();  // everything the program wrote has been read
      // A death by signal such as SIGKILL gives -1, while exit(255) gives 255.
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // On a timeout ended_ stays false, so the destructor kills the child.
  return -1;
}

std::string ProgramRun::Out() {
  std::lock_guard<std::mutex> lock(mutex_);
  return out_;
}

std::string ProgramRun::Err() {
  std::lock_guard<std::mutex> lock(mutex_);
  return err_;
}
