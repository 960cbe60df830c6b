// The program's directory from /proc/self/exe (see programdirectory.h).
#include "programdirectory.h"

#include <limits.h>
#include <unistd.h>

#include <cstring>

namespace ZeltoCommon {

namespace {

struct Directory {
  char path[PATH_MAX] = {};

  Directory() {
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0 || path[0] != '/') {
      path[0] = '\0';
      return;
    }
    path[n] = '\0';
    char* slash = std::strrchr(path, '/');
    // For "/usr/bin/tool" the last '/' is cut, leaving "/usr/bin"; for "/tool" that slash is the
    // first byte, so the cut falls after it and "/" remains.
    slash[slash == path ? 1 : 0] = '\0';
  }
};

}  // namespace

const char* ProgramDirectory() {
  static const Directory directory;
  return directory.path;
}

}  // namespace ZeltoCommon
