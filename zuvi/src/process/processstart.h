// The detached start of a child process from an application's start
// description, shared by the process manager and the child process factory:
// the argument vector, the environment (the application's changes, then the
// variables that tell the child its parent), and Common::SpawnDetached.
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

// Starts the child detached; `parentVariables` (name, value) are set after
// the application's changes and so win over them. Logs INFO "start: '"
// argument 0 "'" and, on failure, ERROR "_spawnve: " and the system's text
// for the error to `logger`. False when the child could not be started,
// also for a description it cannot use ("Invalid argument").
bool startDetached(const IProcessStartInfo* startInfo,
                   const std::vector<std::pair<std::string, std::string>>& parentVariables,
                   ProgramPath programPath, const log4cxx::LoggerPtr& logger);

}  // namespace ZUVI

#endif  // ZUVI_SRC_PROCESS_PROCESSSTART_H_
