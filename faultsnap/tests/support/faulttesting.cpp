// Test support for crash reporting (see faulttesting.h).
#include "faulttesting.h"

#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "common/platformthread.h"

// Read by RunProgram to copy this process's environment into the child's.
extern char** environ;

namespace faulttest {

// A failing getcwd (for example a path longer than PATH_MAX) leaves previous_ empty, so the
// destructor then stays put. A failing chdir throws from the constructor, so the destructor never
// runs for that object.
WorkingDirectory::WorkingDirectory(const std::string& directory) {
  char current[PATH_MAX];
  if (::getcwd(current, sizeof current) != nullptr) previous_ = current;
  if (::chdir(directory.c_str()) != 0) throw std::runtime_error("cannot change to " + directory);
}

WorkingDirectory::~WorkingDirectory() {
  if (!previous_.empty() && ::chdir(previous_.c_str()) != 0) {
    // The previous directory is gone; stay where we are.
  }
}

EnvironmentVariable::EnvironmentVariable(const std::string& name,
                                         const std::optional<std::string>& value)
    : name_(name) {
  // The old value is copied into previous_ before setenv or unsetenv runs, because the pointer
  // getenv returned may be overwritten by those calls.
  if (const char* old = std::getenv(name.c_str())) previous_ = old;
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

// Restores the exact earlier state: a variable that was unset is removed again rather than set to
// an empty value, which matters because "VAVOROVEQUICK" counts with any value, the empty one too.
EnvironmentVariable::~EnvironmentVariable() {
  if (previous_) {
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

// Members start in declaration order (path_, quick_, debugger_, then file_) and end in reverse, so
// the variables are restored when the Settings object ends.
Settings::Settings(const std::string& path) : path_(path), file_("FAULTSNAP_SETTINGS", path) {}

void Settings::set(const std::string& text) { writeFile(path_, text); }

// Loops over partial writes; the first write that returns 0 or fails ends the loop and leaves the
// rest unwritten.
void WriteAll(int fd, const char* text, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, text, size);
    if (n <= 0) return;
    text += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Volatile, so the compiler must really load these at run time and the null write and the division
// fault when called instead of being folded away.
int* volatile nullTarget = nullptr;
volatile int zero = 0;

void NullWrite() { *nullTarget = 1; }

int DivideByZero() { return 1 / zero; }

// The delegate holds only a reference to body, which stays valid because Join waits for the thread
// before this function returns.
void RunOnPlatformThread(const std::function<void()>& body, std::size_t stackSize) {
  struct Delegate : Common::PlatformThread::IDelegate {
    explicit Delegate(const std::function<void()>& f) : f(f) {}
    void ThreadMain() override { f(); }
    const std::function<void()>& f;
  } delegate(body);
  Common::PlatformThreadHandle handle = nullptr;
  if (!Common::PlatformThread::Create(stackSize, delegate, &handle)) {
    throw std::runtime_error("cannot start a thread");
  }
  Common::PlatformThread::Join(handle);
}

// The error_code overload turns a missing directory into an empty range instead of an exception.
// Sorting fixes an order the iterator does not give.
std::vector<std::string> Entries(const std::string& directory) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// lstat reports a symbolic link's own bits, not its target's. The mask keeps the setuid, setgid
// and sticky bits with rwx and drops the file type: a regular file's 0100644 gives 0644.
unsigned Permissions(const std::string& path) {
  struct stat about = {};
  if (::lstat(path.c_str(), &about) != 0) return 0;
  return about.st_mode & 07777;
}

void CopyFile(const std::string& from, const std::string& to) {
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

Finished RunProgram(const std::string& path, const std::vector<std::string>& arguments,
                    const std::string& workingDirectory,
                    const std::map<std::string, std::string>& environment) {
  int out[2];
  // O_CLOEXEC keeps both pipe ends out of the child; the dup2 actions give it plain descriptors 1
  // and 2.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> variables;
  // An inherited entry is kept unless `environment` names it; an entry without '=' is compared as
  // a whole, since find gives npos.
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (environment.count(entry.substr(0, entry.find('='))) == 0) variables.push_back(entry);
  }
  for (const auto& [name, value] : environment) variables.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& v : variables) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::vector<std::string> args{path};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  posix_spawn_file_actions_addchdir_np(&actions, workingDirectory.c_str());
  pid_t pid = -1;
  const int failed = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  Finished finished;
  if (failed != 0) {
    ::close(out[0]);
    throw std::runtime_error("cannot start " + path);
  }
  char buffer[4096];
  ssize_t n;
  // All output is read before waitpid, so a child that fills the pipe is never left blocked while
  // the parent waits for it.
  while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) {
    finished.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  ::waitpid(pid, &finished.status, 0);
  return finished;
}

}  // namespace faulttest
