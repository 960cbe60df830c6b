// Test support for child processes (see processes.h).
#include "processes.h"

#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <stdexcept>

#include "common/envmap.h"

extern char** environ;

namespace childtest {

namespace {

// The pids of this process's children, running or not yet reaped.
std::set<pid_t> children() {
  // Each thread of this process lists the pids it is parent of in /proc/self/task/<tid>/children,
  // so every thread's list is read and merged; without /proc the set is empty.
  std::set<pid_t> found;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return found;
  while (struct dirent* entry = ::readdir(tasks)) {
    // Skips the "." and ".." entries, which are not threads.
    if (entry->d_name[0] == '.') continue;
    std::ifstream list(std::string("/proc/self/task/") + entry->d_name + "/children");
    pid_t pid;
    while (list >> pid) found.insert(pid);
  }
  ::closedir(tasks);
  return found;
}

}  // namespace

pid_t startChild(const std::string& path, const std::vector<std::string>& arguments,
                 const std::vector<std::string>& environment) {
  Common::CStringArray argv(arguments);
  Common::CStringArray envp(environment);
  pid_t pid = 0;
  // posix_spawn returns an error number instead of setting errno; argv and envp are
  // null-terminated arrays built from the vectors, and path is used as given, not searched in
  // PATH.
  const int error = ::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.get(), envp.get());
  if (error != 0) throw std::runtime_error("posix_spawn " + path + " failed");
  return pid;
}

std::optional<int> waitForExit(pid_t pid, int timeoutMs) {
  // waitpid blocks, so it runs on its own thread while this one waits until the deadline; EINTR
  // retries, and any other failure gives -1.
  auto waited = std::async(std::launch::async, [pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return -1;
    }
    // A normal exit gives its code, a signal gives 128 plus its number, so SIGKILL (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  });
  if (waited.wait_for(std::chrono::milliseconds(timeoutMs)) == std::future_status::ready) {
    return waited.get();
  }
  ::kill(pid, SIGKILL);
  waited.get();
  return std::nullopt;
}

// As subreaper, orphaned descendants are reparented to this process instead of to init, so waitpid
// can reap them.
Adopter::Adopter() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

Adopter::~Adopter() {
  for (pid_t pid : children()) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

std::vector<std::string> environmentWith(std::vector<std::pair<std::string, std::string>> set,
                                         const std::vector<std::string>& removed) {
  // Names are removed first and set afterwards, so a name both removed and set ends up set.
  Common::EnvMap env = Common::EnvMap::FromCurrentEnvironment();
  for (const std::string& name : removed) env.unset(name);
  for (const auto& [name, value] : set) env.set(name, value);
  return env.asEnvVarVector();
}

}  // namespace childtest
