// The hostrun tests' own file helpers (see scratchdir.h).
#include "scratchdir.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <vector>

namespace hostruntest {

bool fileExists(const std::string& path) {
  struct stat info {};
  // lstat does not follow a symbolic link, so a dangling link still counts as existing.
  return lstat(path.c_str(), &info) == 0;
}

std::string listDirectory(const std::string& path) {
  std::vector<std::string> names;
  // directory_iterator throws filesystem_error when path cannot be opened, and never yields "." or
  // "..".
  for (const auto& entry : std::filesystem::directory_iterator(path)) {
    names.push_back(entry.path().filename().string());
  }
  // Sorting makes the result independent of directory order, e.g. files b and a give "a b"; an
  // empty directory gives "".
  std::sort(names.begin(), names.end());
  std::string list;
  for (const auto& name : names) list += (list.empty() ? "" : " ") + name;
  return list;
}

}  // namespace hostruntest
