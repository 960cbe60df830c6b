// The detached start of a child process from an application's start
// description, shared by the process manager and the child process factory:
// the argument vector, the environment (the application's changes, then the
// variables that tell the child its parent), Common::SpawnDetached, and
// the watch on a started child's end (ProcessEnd).
#ifndef ZUVI_SRC_PROCESS_PROCESSSTART_H_
#define ZUVI_SRC_PROCESS_PROCESSSTART_H_

#include <log4cxx/logger.h>

#include <string>
#include <utility>
#include <vector>

#include "zuvi/childprocess.h"

namespace ZUVI {

// Argument 0 of the description, or "" when it has none (for log lines).
std::string programOf(const IProcessStartInfo* startInfo);

// How the program path is made from argument 0.
enum class ProgramPath {
  kAsGiven,
  // One pair of surrounding double quotes is taken off the path; the
  // child's argument 0 keeps them.
  kUnquoted,
};

// The end of a detached child's process, seen through its process
// descriptor, which it owns. Without a descriptor (none asked for, the start
// failed, or the system gives none) the end cannot be seen.
class ProcessEnd {
 public:
  ProcessEnd() = default;
  ~ProcessEnd();
  ProcessEnd(const ProcessEnd&) = delete;
  ProcessEnd& operator=(const ProcessEnd&) = delete;

  // Takes `processFd` over (-1: none), letting go of the one held before.
  void reset(int processFd);
  // True when the end can be seen.
  bool watched() const { return processFd >= 0; }
  // True once the process has ended; false while it runs or when the end
  // cannot be seen. Never blocks.
  bool reached() const;

 private:
  int processFd = -1;
};

// Starts the child detached; `parentVariables` (name, value) are set after
// the application's changes and so win over them. Logs INFO "start: '"
// argument 0 "'" and, on failure, ERROR "_spawnve: " and the system's text
// for the error to `logger`. False when the child could not be started,
// also for a description it cannot use ("Invalid argument"). With `end`, a
// started child's end is watched through it.
bool startDetached(const IProcessStartInfo* startInfo,
                   const std::vector<std::pair<std::string, std::string>>& parentVariables,
                   ProgramPath programPath, const log4cxx::LoggerPtr& logger,
                   ProcessEnd* end = nullptr);

}  // namespace ZUVI

#endif  // ZUVI_SRC_PROCESS_PROCESSSTART_H_
