// Fixed-buffer text, buffered descriptor writes and the UTC clock for signal
// handlers (see signalsafe.h).
#include "signalsafe.h"

#include <errno.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "common/unicode.h"

namespace ZeltoCommon {

std::size_t EncodeUtf8(wchar_t wc, char (&out)[4]) {
  const auto c = static_cast<char32_t>(wc);
  // Surrogates (0xD800 to 0xDFFF) and values above 0x10FFFF are no scalar values; a negative
  // wchar_t becomes a huge char32_t and so also gives '?'.
  if (!Common::Unicode::isScalarValue(c)) {
    out[0] = '?';
    return 1;
  }
  return Common::Unicode::encodeUtf8(c, out);
}

FixedText::FixedText(char* buffer, std::size_t capacity) : buffer_(buffer), capacity_(capacity) {
  if (capacity_ == 0) {
    fits_ = false;
  } else {
    buffer_[0] = '\0';
  }
}

FixedText& FixedText::text(const char* s, std::size_t length) {
  if (capacity_ == 0) return *this;
  // One byte is always kept for the terminator, so size_ stays below capacity_ and room never
  // wraps: with capacity 8 and size 5, room is 2, and appending 4 bytes keeps 2 and clears fits_.
  const std::size_t room = capacity_ - 1 - size_;
  if (length > room) {
    length = room;
    fits_ = false;
  }
  std::memcpy(buffer_ + size_, s, length);
  size_ += length;
  buffer_[size_] = '\0';
  return *this;
}

FixedText& FixedText::text(const char* s) { return s != nullptr ? text(s, std::strlen(s)) : *this; }

FixedText& FixedText::wide(const wchar_t* s) {
  if (s == nullptr) return *this;
  for (; *s != L'\0'; ++s) {
    char bytes[4];
    text(bytes, EncodeUtf8(*s, bytes));
  }
  return *this;
}

FixedText& FixedText::decimal(std::uint64_t value, int width) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n < width && n < static_cast<int>(sizeof digits)) digits[n++] = '0';
  // The digits were gathered lowest first and padded at the high end, so reversing them turns 42
  // at width 5 into 00042; a width above 24 is cut to 24.
  char ordered[24];
  for (int i = 0; i < n; ++i) ordered[i] = digits[n - 1 - i];
  return text(ordered, static_cast<std::size_t>(n));
}

FixedText& FixedText::signedDecimal(std::int64_t value) {
  if (value < 0) {
    text("-");
    // Negating value + 1 cannot overflow: for INT64_MIN it gives INT64_MAX, and the unsigned + 1
    // then yields 9223372036854775808.
    return decimal(static_cast<std::uint64_t>(-(value + 1)) + 1);
  }
  return decimal(static_cast<std::uint64_t>(value));
}

FixedText& FixedText::hex(std::uint64_t value, int digits) {
  static const char kDigits[] = "0123456789ABCDEF";
  char out[2 + 16];
  if (digits > 16) digits = 16;
  out[0] = '0';
  out[1] = 'x';
  for (int i = 0; i < digits; ++i) {
    // Digit i from the right takes bits 4i to 4i+3, and bits above the requested count are
    // dropped, so 0x1F with 1 digit gives 0xF.
    out[2 + digits - 1 - i] = kDigits[(value >> (4 * i)) & 0xF];
  }
  return text(out, static_cast<std::size_t>(2 + digits));
}

bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      // An interrupted write is retried, and a short write continues from where it stopped.
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void FdWriter::write(const char* data, std::size_t size) {
  while (size > 0) {
    // The buffer is written out only when it is full, so data waits for flush(); a failed flush
    // still empties it, so writing never stalls.
    if (used_ == sizeof buffer_) flush();
    std::size_t n = sizeof buffer_ - used_;
    if (n > size) n = size;
    std::memcpy(buffer_ + used_, data, n);
    used_ += n;
    data += n;
    size -= n;
  }
}

void FdWriter::write(const char* s) { write(s, std::strlen(s)); }

void FdWriter::copyFile(const char* path) {
  const int from = ::open(path, O_RDONLY | O_CLOEXEC);
  if (from < 0) {
    write("(unavailable)\n");
    return;
  }
  char chunk[1024];
  for (;;) {
    const ssize_t n = ::read(from, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    write(chunk, static_cast<std::size_t>(n));
  }
  ::close(from);
}

bool FdWriter::flush() {
  // Once ok_ is false it stays false, and the buffer is dropped even when the write fails.
  if (used_ > 0 && !WriteAll(fd_, buffer_, used_)) ok_ = false;
  used_ = 0;
  return ok_;
}

UtcTime UtcNow() {
  struct timespec now = {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::int64_t seconds = now.tv_sec;
  std::int64_t days = seconds / 86400;
  std::int64_t rest = seconds % 86400;
  // Division truncates toward zero, so times before 1970 are moved down a day: -1 s gives day -1
  // and second 86399 of it, that is 23:59:59.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  UtcTime t;
  t.hour = static_cast<int>(rest / 3600);
  t.minute = static_cast<int>(rest % 3600 / 60);
  t.second = static_cast<int>(rest % 60);
  t.minutes = days * 1440 + rest / 60;
  // Civil date from days since 1970-01-01 (proleptic Gregorian calendar),
  // counted in 400-year eras that start on 1 March.
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t dayOfEra = days - era * 146097;
  const std::int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::int64_t monthIndex = (5 * dayOfYear + 2) / 153;
  t.day = static_cast<int>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
  t.month = static_cast<int>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
  // Traced for time 0: days 719468, era 4, dayOfEra 135080, yearOfEra 369, dayOfYear 306,
  // monthIndex 10, so 1 January; January and February count to the next year, 369 + 1600 + 1 =
  // 1970.
  t.year = static_cast<int>(yearOfEra + era * 400 + (t.month <= 2 ? 1 : 0));
  return t;
}

}  // namespace ZeltoCommon
