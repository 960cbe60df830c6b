// net_getModulePath: the directory of this shared object, found with dladdr
// on one of its own functions and made absolute with realpath.
#include "ferrox-dev/modulepath.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <cstring>
#include <string>

namespace {

// The absolute directory of the object that holds this function, or an
// empty string when it cannot be found.
std::string moduleDirectory() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&net_getModulePath), &info) == 0 ||
      info.dli_fname == nullptr || info.dli_fname[0] == '\0') {
    return std::string();
  }
  char* resolved = realpath(info.dli_fname, nullptr);
  if (resolved == nullptr) return std::string();
  std::string file(resolved);
  free(resolved);

  const std::string::size_type slash = file.rfind('/');
  if (slash == std::string::npos) return std::string();  // realpath is absolute
  if (slash == 0) return "/";
  return file.substr(0, slash);
}

}  // namespace

extern "C" void net_getModulePath(char* buffer, size_t length) {
  if (buffer == nullptr || length == 0) return;
  buffer[0] = '\0';
  try {
    const std::string directory = moduleDirectory();
    if (directory.empty() || directory.size() >= length) return;
    std::memcpy(buffer, directory.data(), directory.size());
    buffer[directory.size()] = '\0';
  } catch (...) {
    buffer[0] = '\0';  // allocation failure: report no directory
  }
}
