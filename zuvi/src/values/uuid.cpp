// ZUVI::generateUUID: an MD5 digest of the machine's state, a process-wide
// counter and bytes from the system's random source, printed as a version 4
// UUID text.
//
// The hashed buffer keeps its fixed layout of machine-state items (memory
// figures, system description, wall clock, monotonic counter, uptime,
// counter, host name); 16 bytes from getrandom follow it, because the
// identifiers serve as credentials (child-process cookies) and must not be
// predictable from the machine's state alone.
#include "zuvi/uuid.h"

#include <arpa/inet.h>
#include <sys/random.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <openssl/evp.h>

namespace ZUVI {

namespace {

std::atomic<std::int32_t> counter{0};

// Offsets and sizes of the items in the hashed buffer.
constexpr std::size_t kMemoryOffset = 0, kMemorySize = 56;
constexpr std::size_t kSystemOffset = 56, kSystemSize = 48;
constexpr std::size_t kWallClockOffset = 104;
constexpr std::size_t kCounterOffset = 112;
constexpr std::size_t kUptimeOffset = 120;
constexpr std::size_t kSequenceOffset = 124;
constexpr std::size_t kNameLengthOffset = 128;
constexpr std::size_t kNameOffset = 132, kNameSize = 16;
constexpr std::size_t kStateSize = 152;
constexpr std::size_t kRandomOffset = kStateSize, kRandomSize = 16;
constexpr std::size_t kBufferSize = kStateSize + kRandomSize;

template <class T>
void put(unsigned char* buffer, std::size_t offset, const T& value) {
  std::memcpy(buffer + offset, &value, sizeof(T));
}

std::uint64_t nanoseconds(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u +
         static_cast<std::uint64_t>(now.tv_nsec);
}

// Memory figures: seven 64-bit numbers from sysinfo (sizes in bytes).
void putMemory(unsigned char* buffer) {
  struct sysinfo info {};
  if (sysinfo(&info) != 0) return;
  const std::uint64_t unit = info.mem_unit;
  const std::uint64_t figures[kMemorySize / 8] = {info.totalram * unit,
                                                  info.freeram * unit,
                                                  info.sharedram * unit,
                                                  info.bufferram * unit,
                                                  info.totalswap * unit,
                                                  info.freeswap * unit,
                                                  info.procs};
  std::memcpy(buffer + kMemoryOffset, figures, kMemorySize);
}

// System description: page size, processor counts, process id, and the
// start of the machine name from uname.
void putSystem(unsigned char* buffer) {
  const std::int64_t figures[4] = {sysconf(_SC_PAGESIZE), sysconf(_SC_NPROCESSORS_CONF),
                                   sysconf(_SC_NPROCESSORS_ONLN), getpid()};
  std::memcpy(buffer + kSystemOffset, figures, sizeof(figures));
  struct utsname names {};
  if (uname(&names) == 0) {
    std::memcpy(buffer + kSystemOffset + sizeof(figures), names.machine,
                strnlen(names.machine, kSystemSize - sizeof(figures)));
  }
}

// The host name, at most 15 characters and a zero, with its length word.
void putHostName(unsigned char* buffer) {
  put<std::uint32_t>(buffer, kNameLengthOffset, kNameSize);
  char name[256] = {};
  if (gethostname(name, sizeof(name) - 1) != 0) return;
  const std::size_t length = strnlen(name, kNameSize - 1);
  std::memcpy(buffer + kNameOffset, name, length);
  put<std::uint32_t>(buffer, kNameLengthOffset, static_cast<std::uint32_t>(length));
}

void putRandom(unsigned char* buffer) {
  std::size_t filled = 0;
  while (filled < kRandomSize) {
    const ssize_t got = getrandom(buffer + kRandomOffset + filled, kRandomSize - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("getrandom failed");
    }
    filled += static_cast<std::size_t>(got);
  }
}

}  // namespace

int generateUUID(char* out) {
  unsigned char buffer[kBufferSize] = {};
  putMemory(buffer);
  putSystem(buffer);
  // Wall clock in 100-nanosecond units since 1 January 1601.
  constexpr std::uint64_t kEpochDifference = 116444736000000000ull;
  put<std::uint64_t>(buffer, kWallClockOffset,
                     nanoseconds(CLOCK_REALTIME) / 100 + kEpochDifference);
  put<std::uint64_t>(buffer, kCounterOffset, nanoseconds(CLOCK_MONOTONIC));
  put<std::uint32_t>(buffer, kUptimeOffset,
                     static_cast<std::uint32_t>(nanoseconds(CLOCK_BOOTTIME) / 1000000));
  put<std::int32_t>(buffer, kSequenceOffset, counter.fetch_add(1) + 1);
  putHostName(buffer);
  putRandom(buffer);

  unsigned char b[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(buffer, sizeof(buffer), b, &length, EVP_md5(), nullptr) != 1 || length != 16) {
    throw std::runtime_error("MD5 digest failed");
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);

  std::uint32_t first;
  std::uint16_t second, third;
  std::memcpy(&first, b, 4);
  std::memcpy(&second, b + 4, 2);
  std::memcpy(&third, b + 6, 2);
  std::snprintf(out, 37, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", ntohl(first),
                ntohs(second), ntohs(third), b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return 36;
}

}  // namespace ZUVI
