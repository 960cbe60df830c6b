// Test support for crash reporting: scratch directories (testing/) that
// become the working directory, environment and settings-file scopes, faults
// on a thread of their own, what a dump directory holds, and helper
// processes.
#ifndef ZELTOTOOLS_TESTS_SUPPORT_FAULTTESTING_H_
#define ZELTOTOOLS_TESTS_SUPPORT_FAULTTESTING_H_

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testing/scratchdir.h"

namespace faulttest {

using kobtest::readFile;
using kobtest::ScratchDir;
using kobtest::writeFile;

// Makes `directory` the working directory while it lives.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::string& directory);
  ~WorkingDirectory();
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  std::string previous_;
};

// Sets (or, with nullopt, removes) an environment variable while it lives.
class EnvironmentVariable {
 public:
  EnvironmentVariable(const std::string& name, const std::optional<std::string>& value);
  ~EnvironmentVariable();
  EnvironmentVariable(const EnvironmentVariable&) = delete;
  EnvironmentVariable& operator=(const EnvironmentVariable&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// The settings of one test: no "VAVOROVEQUICK" or
// "VAVOROVE_OPEN_VISUAL_STUDIO", and "FAULTSNAP_SETTINGS" naming the file
// `path`, whose text set() writes (until then it does not exist).
class Settings {
 public:
  explicit Settings(const std::string& path);
  void set(const std::string& text);

 private:
  std::string path_;
  EnvironmentVariable quick_{"VAVOROVEQUICK", std::nullopt};
  EnvironmentVariable debugger_{"VAVOROVE_OPEN_VISUAL_STUDIO", std::nullopt};
  EnvironmentVariable file_;
};

// What a test that causes faults stands in: a scratch directory as the
// working directory (dumps go below it), with the settings file
// "faultsnap.conf" in it and no settings from the environment. Fixtures
// derive from it.
struct FaultScene {
  ScratchDir dir;
  WorkingDirectory cwd{dir.path()};
  Settings settings{dir.file("faultsnap.conf")};
};

// Writes all of `text` to a descriptor with nothing but write(2), as a
// signal handler may.
void WriteAll(int fd, const char* text, std::size_t size);

// Faults of the kinds a test causes: a write through a null pointer, an
// integer division by zero.
void NullWrite();
int DivideByZero();

// Runs `body` on a Common::PlatformThread and waits for it.
void RunOnPlatformThread(const std::function<void()>& body, std::size_t stackSize = 0);

// The names of the entries of a directory, sorted; empty when it does not
// exist.
std::vector<std::string> Entries(const std::string& directory);

// The octal permission bits of a file (0 when it does not exist).
unsigned Permissions(const std::string& path);

// Copies a file, keeping its permission bits.
void CopyFile(const std::string& from, const std::string& to);

// A program run to its end: exit status as waitpid reports it, and its
// standard output and error together.
struct Finished {
  int status = 0;
  std::string output;
};
Finished RunProgram(const std::string& path, const std::vector<std::string>& arguments,
                    const std::string& workingDirectory,
                    const std::map<std::string, std::string>& environment = {});

}  // namespace faulttest

#endif  // ZELTOTOOLS_TESTS_SUPPORT_FAULTTESTING_H_
