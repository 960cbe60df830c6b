// The dump settings word and the dialog's contact text, from the environment
// and the settings file (see dumpsettings.h). The file is read with a fixed
// line buffer, so the settings word can be read in a signal handler.
#include "zeltotools/dumpsettings.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "programdirectory.h"
#include "signalsafe.h"
#include "widetext.h"
#include "zeltotools/applicationinfo.h"

namespace ZeltoCommon {

namespace {

constexpr std::size_t kLineCapacity = 1024;

struct Span {
  const char* data;
  std::size_t size;

  bool is(const char* word) const {
    return std::strlen(word) == size && std::memcmp(word, data, size) == 0;
  }
};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

Span Trim(const char* data, std::size_t size) {
  while (size > 0 && IsBlank(*data)) {
    ++data;
    --size;
  }
  while (size > 0 && IsBlank(data[size - 1])) --size;
  return {data, size};
}

// Hands the key and value of a "key=value" line to onSetting.
template <class F>
void HandleLine(const char* line, std::size_t size, F& onSetting) {
  const Span whole = Trim(line, size);
  if (whole.size == 0 || whole.data[0] == '#') return;
  const void* equals = std::memchr(whole.data, '=', whole.size);
  if (equals == nullptr) return;
  const std::size_t keySize =
      static_cast<std::size_t>(static_cast<const char*>(equals) - whole.data);
  onSetting(Trim(whole.data, keySize), Trim(whole.data + keySize + 1, whole.size - keySize - 1));
}

// Calls onSetting(key, value) for each setting line of the settings file,
// in order; false when there is no file to read.
template <class F>
bool ForEachSetting(F onSetting) {
  char pathBuffer[PATH_MAX];
  const char* path = std::getenv("FAULTSNAP_SETTINGS");
  if (path == nullptr || *path == '\0') {
    const char* directory = ProgramDirectory();
    if (*directory == '\0') return false;
    FixedText defaultPath(pathBuffer, sizeof pathBuffer);
    defaultPath.text(directory)
        .text(std::strcmp(directory, "/") == 0 ? "" : "/")
        .text("faultsnap.conf");
    if (!defaultPath.fits()) return false;
    path = pathBuffer;
  }
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char line[kLineCapacity];
  std::size_t length = 0;
  bool overlong = false;
  char chunk[512];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (chunk[i] == '\n') {
        if (!overlong) HandleLine(line, length, onSetting);
        length = 0;
        overlong = false;
      } else if (length < kLineCapacity - 1) {
        line[length++] = chunk[i];
      } else {
        overlong = true;
      }
    }
  }
  if (!overlong) HandleLine(line, length, onSetting);
  ::close(fd);
  return true;
}

// Decimal digits, or "0x"/"0X" and hex digits, of at most 32 bits.
bool ParseUnsigned32(Span text, std::uint32_t& value) {
  std::uint64_t result = 0;
  unsigned base = 10;
  if (text.size > 2 && text.data[0] == '0' && (text.data[1] == 'x' || text.data[1] == 'X')) {
    base = 16;
    text.data += 2;
    text.size -= 2;
  }
  if (text.size == 0) return false;
  for (std::size_t i = 0; i < text.size; ++i) {
    const char c = text.data[i];
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
    result = result * base + digit;
    if (result > 0xFFFFFFFFu) return false;
  }
  value = static_cast<std::uint32_t>(result);
  return true;
}

}  // namespace

std::uint32_t GetDumpSettings() {
  if (std::getenv("VAVOROVEQUICK") != nullptr) {
    return std::getenv("VAVOROVE_OPEN_VISUAL_STUDIO") != nullptr ? kDebuggerBreakBit
                                                                 : kExitAfterDumpBit | kSmallDump;
  }
  bool valid = false;
  std::uint32_t value = 0;
  ForEachSetting([&](Span key, Span text) {
    if (key.is("GenerateDumpFiles")) valid = ParseUnsigned32(text, value);
  });
  if (valid) return IsDialogAllowed() ? value : value & ~kShowDialogBit;
  return IsDialogAllowed() ? kShowDialogBit | kSmallDump : kSmallDump;
}

std::wstring GetDialogContact() {
  std::string contact;
  ForEachSetting([&](Span key, Span text) {
    if (key.is("Contact")) contact.assign(text.data, text.size);
  });
  return FromUtf8(contact);
}

}  // namespace ZeltoCommon
