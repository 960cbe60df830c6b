// Test support for child processes: a start description built from
// vectors, a program started as a direct child, waiting for a child's exit
// with a deadline, and adopting detached children (a subreaper) so that a
// test can learn how they ended.
#ifndef ZUVI_TESTS_CHILDPROCESS_PROCESSES_H_
#define ZUVI_TESTS_CHILDPROCESS_PROCESSES_H_

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "zuvi/childprocess.h"

namespace childtest {

// An IProcessStartInfo over plain vectors; null texts stand for nullptr.
class StartInfo : public ZUVI::IProcessStartInfo {
 public:
  struct Change {
    std::optional<std::string> name;
    std::optional<std::string> value;
    int mode;
  };

  StartInfo(std::vector<std::optional<std::string>> arguments, bool inherit,
            std::vector<Change> changes = {})
      : arguments(std::move(arguments)), inherit(inherit), changes(std::move(changes)) {}

  std::size_t getArgumentCount() const override { return arguments.size(); }
  const char* getArgument(std::size_t index) const override { return text(arguments.at(index)); }
  bool inheritEnvironment() const override { return inherit; }
  std::size_t getEnvironmentCount() const override { return changes.size(); }
  const char* getEnvironmentName(std::size_t index) const override {
    return text(changes.at(index).name);
  }
  const char* getEnvironmentValue(std::size_t index) const override {
    return text(changes.at(index).value);
  }
  int getEnvironmentMode(std::size_t index) const override { return changes.at(index).mode; }

  std::vector<std::optional<std::string>> arguments;
  bool inherit;
  std::vector<Change> changes;

 private:
  static const char* text(const std::optional<std::string>& value) {
    return value ? value->c_str() : nullptr;
  }
};

// Starts `path` as a direct child of this process with exactly `arguments`
// and `environment` ("NAME=value"); its pid.
pid_t startChild(const std::string& path, const std::vector<std::string>& arguments,
                 const std::vector<std::string>& environment);

// The exit code of child `pid` (a signal's number as 128 + signal), or
// nothing when it has not ended within `timeoutMs`, after which it is
// killed and reaped.
std::optional<int> waitForExit(pid_t pid, int timeoutMs);

// Makes this process the subreaper of its descendants while it lives, so
// that detached children are adopted and waitForExit can reap them. At the
// end every descendant still adopted is killed and reaped.
class Adopter {
 public:
  Adopter();
  ~Adopter();
  Adopter(const Adopter&) = delete;
  Adopter& operator=(const Adopter&) = delete;
};

// This process's environment with `name` set to `value` (for startChild).
std::vector<std::string> environmentWith(std::vector<std::pair<std::string, std::string>> set,
                                         const std::vector<std::string>& removed = {});

}  // namespace childtest

#endif  // ZUVI_TESTS_CHILDPROCESS_PROCESSES_H_
