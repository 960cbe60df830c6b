// The library's clock: 64-bit microsecond counts.
//
// Time::Now reads the monotonic clock, which never jumps with wall-clock
// changes: use it for deadlines and time-outs (deadline = Now() + ms * 1000).
// Its values are meaningful only relative to each other within one boot.
// Time stamps that are shown or stored use WallClockNow (microseconds since
// the Unix epoch). A Time converts to and from int64_t freely, so ordinary
// arithmetic works on it.
#ifndef COMMON_TIME_H_
#define COMMON_TIME_H_

#include <cstdint>

namespace Common {

class Time {
 public:
  constexpr Time() noexcept : micros_(0) {}
  constexpr Time(int64_t micros) noexcept : micros_(micros) {}
  constexpr operator int64_t() const noexcept { return micros_; }

  // Monotonic clock, microseconds.
  static Time Now() noexcept;
  // Wall clock, microseconds since 1970-01-01 00:00:00 UTC.
  static Time WallClockNow() noexcept;
  // Now() plus the given number of milliseconds.
  static Time AfterMilliseconds(int64_t ms) noexcept { return Time(Now().micros_ + ms * 1000); }

  constexpr int64_t Microseconds() const noexcept { return micros_; }

 private:
  int64_t micros_;
};

}  // namespace Common

#endif  // COMMON_TIME_H_
