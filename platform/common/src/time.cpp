// Common::Time clocks: monotonic for deadlines, realtime for time stamps.
#include "common/time.h"

#include <time.h>

namespace Common {

namespace {

int64_t ReadClock(clockid_t clock) noexcept {
  struct timespec ts;
  clock_gettime(clock, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

}  // namespace

Time Time::Now() noexcept { return Time(ReadClock(CLOCK_MONOTONIC)); }

Time Time::WallClockNow() noexcept { return Time(ReadClock(CLOCK_REALTIME)); }

}  // namespace Common
