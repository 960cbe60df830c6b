// Debugger break requests (see debuggerbreak.h): SIGTRAP only when a tracer
// is attached, as /proc/self/status reports it.
#include "zeltotools/debuggerbreak.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace ZeltoCommon {

namespace {

std::atomic<DebuggerBreakHook> breakHook{nullptr};

// True when the "TracerPid:" line of /proc/self/status names a process.
bool TracerAttached() {
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char status[4096];
  std::size_t size = 0;
  for (;;) {
    const ssize_t n = ::read(fd, status + size, sizeof status - 1 - size);
    if (n <= 0) break;
    size += static_cast<std::size_t>(n);
    if (size == sizeof status - 1) break;
  }
  ::close(fd);
  status[size] = '\0';
  const char* line = std::strstr(status, "TracerPid:");
  if (line == nullptr) return false;
  line += sizeof("TracerPid:") - 1;
  while (*line == ' ' || *line == '\t') ++line;
  return *line >= '1' && *line <= '9';
}

}  // namespace

void RequestDebuggerBreak() {
  if (DebuggerBreakHook hook = breakHook.load()) hook();
  if (TracerAttached()) ::raise(SIGTRAP);
}

void SetDebuggerBreakHook(DebuggerBreakHook hook) { breakHook.store(hook); }

}  // namespace ZeltoCommon
