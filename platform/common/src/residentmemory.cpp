// Common::residentMemory over /proc/self/statm.
#include "common/residentmemory.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace Common {

namespace {

// The descriptor of /proc/self/statm and the process that opened it: a
// forked child's "self" is another file, opened anew on its first read.
struct Statm {
  std::mutex lock;
  std::atomic<int> fd{-1};
  std::atomic<pid_t> owner{0};
};

Statm& statm() {
  static Statm* const instance = new Statm();  // never closed: read until exit
  return *instance;
}

int descriptor() noexcept {
  Statm& s = statm();
  const pid_t self = ::getpid();
  if (s.owner.load(std::memory_order_acquire) == self) return s.fd.load(std::memory_order_relaxed);
  std::lock_guard<std::mutex> guard(s.lock);
  if (s.owner.load(std::memory_order_relaxed) == self) return s.fd.load(std::memory_order_relaxed);
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const int inherited = s.fd.exchange(fd, std::memory_order_relaxed);
  if (inherited >= 0) ::close(inherited);
  s.owner.store(self, std::memory_order_release);
  return fd;
}

}  // namespace

std::size_t residentMemory() noexcept {
  static const long page = ::sysconf(_SC_PAGESIZE);
  const int fd = descriptor();
  if (fd < 0 || page <= 0) return 0;
  // "size resident shared text lib data dt", in pages.
  char text[128];
  const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
  if (got <= 0) return 0;
  text[got] = '\0';
  char* rest = nullptr;
  std::strtoull(text, &rest, 10);
  const unsigned long long resident = std::strtoull(rest, nullptr, 10);
  return static_cast<std::size_t>(resident) * static_cast<std::size_t>(page);
}

}  // namespace Common
