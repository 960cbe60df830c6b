// Test support: counting this process's threads by the name they gave
// themselves (/proc/self/task/*/comm), e.g. to see how many threads a
// module runs.
#ifndef TESTING_THREADNAMES_H_
#define TESTING_THREADNAMES_H_

#include <dirent.h>

#include <fstream>
#include <string>

namespace kobtest {

// The threads of this process named `name` now; -1 when /proc cannot be
// read.
inline int threadsNamed(const std::string& name) {
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  int count = 0;
  while (struct dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string text;
    std::getline(comm, text);
    if (text == name) ++count;
  }
  ::closedir(tasks);
  return count;
}

}  // namespace kobtest

#endif  // TESTING_THREADNAMES_H_
