// The detached start of a child process (see processstart.h).
#include "process/processstart.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/envmap.h"

namespace ZUVI {

namespace {

// The argument vector and environment of a start; false when the
// description holds something a process cannot be given.
bool buildStart(const IProcessStartInfo* startInfo,
                const std::vector<std::pair<std::string, std::string>>& parentVariables,
                std::vector<std::string>& arguments, std::vector<std::string>& environment) {
  const std::size_t count = startInfo->getArgumentCount();
  // A start needs at least the program in argument 0; an empty argument list or a null argument
  // makes the description unusable.
  if (count == 0) return false;
  for (std::size_t i = 0; i < count; ++i) {
    const char* argument = startInfo->getArgument(i);
    if (argument == nullptr) return false;
    arguments.emplace_back(argument);
  }
  // Without inheritance, the child starts from an empty environment plus the description's
  // entries.
  Common::EnvMap env =
      startInfo->inheritEnvironment() ? Common::EnvMap::FromCurrentEnvironment() : Common::EnvMap();
  const std::size_t changes = startInfo->getEnvironmentCount();
  for (std::size_t i = 0; i < changes; ++i) {
    const char* name = startInfo->getEnvironmentName(i);
    const char* value = startInfo->getEnvironmentValue(i);
    if (name == nullptr || value == nullptr) return false;
    bool applied = false;
    // Any mode other than prepend or append replaces the variable.
    switch (startInfo->getEnvironmentMode(i)) {
      case IProcessStartInfo::kPrepend: applied = env.prepend(name, value); break;
      case IProcessStartInfo::kAppend: applied = env.append(name, value); break;
      default: applied = env.set(name, value); break;
    }
    // A change the map refuses makes the whole description unusable.
    if (!applied) return false;
  }
  // Applied last, so these variables override an entry of the same name from the description or
  // the inherited environment.
  for (const auto& [name, value] : parentVariables) {
    if (!env.set(name, value)) return false;
  }
  environment = env.asEnvVarVector();
  return true;
}

std::string unquoted(const std::string& program) {
  // A path wrapped in double quotes loses them; a lone double quote is both the first and last
  // character, has size 1 and becomes the empty string.
  if (program.empty() || program.front() != '"' || program.back() != '"') return program;
  return program.size() >= 2 ? program.substr(1, program.size() - 2) : std::string();
}

}  // namespace

// Closes any descriptor still held.
ProcessEnd::~ProcessEnd() { reset(-1); }

void ProcessEnd::reset(int fd) {
  // The descriptor held before is closed, so a reused ProcessEnd never keeps two.
  if (processFd >= 0) ::close(processFd);
  processFd = fd;
}

bool ProcessEnd::reached() const {
  // Without a descriptor, the child is never reported as ended, and a wait then runs to its
  // deadline.
  if (processFd < 0) return false;
  pollfd ready = {processFd, POLLIN, 0};
  // A zero timeout makes poll return at once; readable, hung up or error all count as the process
  // having ended.
  return ::poll(&ready, 1, 0) > 0 && (ready.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

std::string programOf(const IProcessStartInfo* startInfo) {
  if (startInfo == nullptr || startInfo->getArgumentCount() == 0) return std::string();
  const char* program = startInfo->getArgument(0);
  return program != nullptr ? program : "";
}

bool startDetached(const IProcessStartInfo* startInfo,
                   const std::vector<std::pair<std::string, std::string>>& parentVariables,
                   ProgramPath programPath, const log4cxx::LoggerPtr& logger,
                   ProcessEnd* end) {
  std::vector<std::string> arguments;
  std::vector<std::string> environment;
  const bool usable = buildStart(startInfo, parentVariables, arguments, environment);
  // For an unusable description, the log still names the program as far as it can be read.
  const std::string program = usable ? arguments.front() : programOf(startInfo);
  LOG4CXX_INFO(logger, "start: '" << program << "'");
  // Stays EINVAL for an unusable description, so that case is logged with the EINVAL message.
  int error = EINVAL;
  if (usable) {
    const std::string path = programPath == ProgramPath::kUnquoted ? unquoted(program) : program;
    Common::CStringArray argv(std::move(arguments));
    Common::CStringArray envp(std::move(environment));
    int processFd = -1;
    // A descriptor for the child's end is requested only when the caller wants to watch it.
    error = Common::SpawnDetached(path.c_str(), argv, envp, end != nullptr ? &processFd : nullptr);
    // Reset even after a failed spawn, which replaces any descriptor held before.
    if (end != nullptr) end->reset(processFd);
  }
  if (error == 0) return true;
  LOG4CXX_ERROR(logger, "_spawnve: " << std::generic_category().message(error));
  return false;
}

}  // namespace ZUVI
