// Finding the next byte of interest in JSON text eight bytes at a time: the
// reader, the writers and the message framer all skip long runs of bytes
// that mean nothing to them (string contents, base64 text).
#ifndef JSON_SRC_BYTESCAN_H_
#define JSON_SRC_BYTESCAN_H_

#include <cstdint>
#include <cstring>

namespace Json::ByteScan {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// Nonzero when some byte of `word` is zero.
constexpr std::uint64_t anyZero(std::uint64_t word) { return (word - kOnes) & ~word & kHighs; }
// Nonzero when some byte of `word` equals c.
constexpr std::uint64_t anyEqual(std::uint64_t word, unsigned char c) { return anyZero(word ^ (kOnes * c)); }
// Nonzero when some byte of `word` is below n (n at most 128).
constexpr std::uint64_t anyBelow(std::uint64_t word, unsigned char n) { return (word - kOnes * n) & ~word & kHighs; }

// The first byte in [p, end) for which `isWanted` holds, or end. `mayHold`
// looks at eight bytes at once and is nonzero whenever isWanted holds for one
// of them (it may also be nonzero when none does).
template <class MayHold, class IsWanted>
inline const char* findFirst(const char* p, const char* end, MayHold mayHold, IsWanted isWanted) {
  while (end - p >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    if (mayHold(word) != 0) {
      for (int i = 0; i < 8; ++i) {
        if (isWanted(static_cast<unsigned char>(p[i]))) return p + i;
      }
    }
    p += 8;
  }
  while (p != end && !isWanted(static_cast<unsigned char>(*p))) ++p;
  return p;
}

// The first quote or backslash: where a string's contents stop being plain.
inline const char* findQuoteOrBackslash(const char* p, const char* end) {
  return findFirst(
      p, end, [](std::uint64_t w) { return anyEqual(w, '"') | anyEqual(w, '\\'); },
      [](unsigned char c) { return c == '"' || c == '\\'; });
}

// The first byte a JSON string must escape: a control byte, a quote or a
// backslash.
inline const char* findEscaped(const char* p, const char* end) {
  return findFirst(
      p, end, [](std::uint64_t w) { return anyBelow(w, 0x20) | anyEqual(w, '"') | anyEqual(w, '\\'); },
      [](unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; });
}

}  // namespace Json::ByteScan

#endif  // JSON_SRC_BYTESCAN_H_
