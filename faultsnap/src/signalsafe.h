// Building blocks that a signal handler may use: they allocate nothing, take
// no locks and call only async-signal-safe system functions. Buffers belong
// to the caller (on its stack).
#ifndef ZELTOTOOLS_SRC_SIGNALSAFE_H_
#define ZELTOTOOLS_SRC_SIGNALSAFE_H_

#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace ZeltoCommon {

// The UTF-8 bytes of one wide character into `out`; a value that is no
// Unicode scalar value gives '?'. Returns the number of bytes (1 to 4).
std::size_t EncodeUtf8(wchar_t c, char (&out)[4]);

// Text built in a fixed buffer, always zero-terminated. What does not fit
// is dropped and remembered: fits() is false from then on.
class FixedText {
 public:
  FixedText(char* buffer, std::size_t capacity);
  FixedText(const FixedText&) = delete;
  FixedText& operator=(const FixedText&) = delete;

  FixedText& text(const char* s);
  FixedText& text(const char* s, std::size_t length);
  // Wide text as UTF-8; characters that are no Unicode scalar value as '?'.
  FixedText& wide(const wchar_t* s);
  // Decimal, padded with zeros to at least `width` digits.
  FixedText& decimal(std::uint64_t value, int width = 0);
  FixedText& signedDecimal(std::int64_t value);
  // "0x" and exactly `digits` upper-case hex digits.
  FixedText& hex(std::uint64_t value, int digits);

  bool fits() const { return fits_; }
  const char* c_str() const { return buffer_; }
  std::size_t size() const { return size_; }

 private:
  char* buffer_;
  std::size_t capacity_;
  std::size_t size_ = 0;
  bool fits_ = true;
};

// Writes to a descriptor through a buffer of its own; ok() is false once a
// write failed.
class FdWriter {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  FdWriter(const FdWriter&) = delete;
  FdWriter& operator=(const FdWriter&) = delete;

  void write(const char* data, std::size_t size);
  void write(const char* s);
  void write(const FixedText& text) { write(text.c_str(), text.size()); }
  // Copies the whole file at `path`; a file that cannot be opened writes
  // "(unavailable)" instead.
  void copyFile(const char* path);
  // Writes out the buffer; false when any write failed.
  bool flush();
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = true;
  std::size_t used_ = 0;
  char buffer_[4096];
};

// Writes all of `data`; false on an error.
bool WriteAll(int fd, const char* data, std::size_t size);

// Calls onEntry(name, type) (type as dirent's d_type) for each entry of the
// directory open as `directory`, read from where its offset stands; false
// when it could not be read to its end.
template <class F>
bool ForEachDirectoryEntry(int directory, F onEntry);

struct UtcTime {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  // Minutes since 1970-01-01 00:00 UTC: equal for two times of one minute.
  std::int64_t minutes = 0;
};

// The wall clock in UTC.
UtcTime UtcNow();

template <class F>
bool ForEachDirectoryEntry(int directory, F onEntry) {
  struct Entry {
    std::uint64_t inode;
    std::int64_t offset;
    unsigned short length;
    unsigned char type;
    char name[1];
  };
  alignas(Entry) char entries[4096];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, directory, entries, sizeof entries);
    if (n < 0) return false;
    if (n == 0) return true;
    for (long at = 0; at < n;) {
      const Entry* entry = reinterpret_cast<const Entry*>(entries + at);
      at += entry->length;
      onEntry(static_cast<const char*>(entry->name), entry->type);
    }
  }
}

}  // namespace ZeltoCommon

#endif  // ZELTOTOOLS_SRC_SIGNALSAFE_H_
