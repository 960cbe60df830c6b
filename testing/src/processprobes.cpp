// What this process holds, read from /proc.
#include "testing/processprobes.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <system_error>

namespace kobtest {

std::multiset<std::string> threadNames() {
  std::multiset<std::string> names;
  std::error_code gone;  // a thread that ended while the list was read
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", gone)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names.insert(name);
  }
  return names;
}

int threadsNamed(const std::string& prefix) {
  int count = 0;
  for (const std::string& name : threadNames()) count += name.rfind(prefix, 0) == 0;
  return count;
}

int openSockets() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code gone;  // the iterator's own descriptor, or one closed meanwhile
    const std::string target = std::filesystem::read_symlink(entry.path(), gone).string();
    if (!gone && target.rfind("socket:", 0) == 0) ++count;
  }
  return count;
}

std::size_t residentMemory() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace kobtest
