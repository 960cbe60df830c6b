// Finding the next byte of interest in JSON text sixteen bytes at a time
// (eight where the processor has no SSE2): the reader, the writers and the
// message framer all skip long runs of bytes that mean nothing to them
// (string contents, base64 text).
#ifndef JSON_SRC_BYTESCAN_H_
#define JSON_SRC_BYTESCAN_H_

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Json::ByteScan {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// Nonzero when some byte of `word` is zero.
constexpr std::uint64_t anyZero(std::uint64_t word) { return (word - kOnes) & ~word & kHighs; }
// Nonzero when some byte of `word` equals c.
constexpr std::uint64_t anyEqual(std::uint64_t word, unsigned char c) {
  return anyZero(word ^ (kOnes * c));
}
// Nonzero when some byte of `word` is below n (n at most 128).
constexpr std::uint64_t anyBelow(std::uint64_t word, unsigned char n) {
  return (word - kOnes * n) & ~word & kHighs;
}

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

#if defined(__SSE2__)
// Sixteen bytes at a time: `wanted` gives, for a block, a mask with 0xFF in
// each byte that is wanted. Long runs go 64 bytes per turn with one branch,
// so a turn's cost does not hang on where the loop's code happens to lie.
template <class Wanted, class IsWanted>
inline const char* findFirst16(const char* p, const char* end, Wanted wanted, IsWanted isWanted) {
  while (end - p >= 64) {
    const auto* blocks = reinterpret_cast<const __m128i*>(p);
    const __m128i any = _mm_or_si128(
        _mm_or_si128(wanted(_mm_loadu_si128(blocks)), wanted(_mm_loadu_si128(blocks + 1))),
        _mm_or_si128(wanted(_mm_loadu_si128(blocks + 2)), wanted(_mm_loadu_si128(blocks + 3))));
    if (_mm_movemask_epi8(any) != 0) break;  // found within these 64: the loop below finds it
    p += 64;
  }
  while (end - p >= 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(wanted(block)));
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 16;
  }
  while (p != end && !isWanted(static_cast<unsigned char>(*p))) ++p;
  return p;
}
#endif

inline bool isQuoteOrBackslash(unsigned char c) { return c == '"' || c == '\\'; }
inline bool isEscaped(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// The first quote or backslash: where a string's contents stop being plain.
inline const char* findQuoteOrBackslash(const char* p, const char* end) {
#if defined(__SSE2__)
  return findFirst16(
      p, end,
      [](__m128i b) {
        return _mm_or_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8('"')),
                            _mm_cmpeq_epi8(b, _mm_set1_epi8('\\')));
      },
      isQuoteOrBackslash);
#else
  return findFirst(
      p, end, [](std::uint64_t w) { return anyEqual(w, '"') | anyEqual(w, '\\'); },
      isQuoteOrBackslash);
#endif
}

// The first byte a JSON string must escape: a control byte, a quote or a
// backslash.
inline const char* findEscaped(const char* p, const char* end) {
#if defined(__SSE2__)
  return findFirst16(
      p, end,
      [](__m128i b) {
        const __m128i control =
            _mm_cmpeq_epi8(_mm_min_epu8(b, _mm_set1_epi8(0x1F)), b);  // b <= 0x1F
        return _mm_or_si128(control, _mm_or_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8('"')),
                                                  _mm_cmpeq_epi8(b, _mm_set1_epi8('\\'))));
      },
      isEscaped);
#else
  return findFirst(
      p, end,
      [](std::uint64_t w) { return anyBelow(w, 0x20) | anyEqual(w, '"') | anyEqual(w, '\\'); },
      isEscaped);
#endif
}

}  // namespace Json::ByteScan

#endif  // JSON_SRC_BYTESCAN_H_
