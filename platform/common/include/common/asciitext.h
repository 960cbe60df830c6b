// Text of the packet encodings. Plain ASCII text is the same in UTF-8, in
// the wide encoding and in a UTF-8 narrow character set, so the encodings'
// cursors move it without a character-set
// conversion; everything else goes through the converters of the thread
// that moves it, which are opened once per thread rather than per packet.
#ifndef COMMON_ASCIITEXT_H_
#define COMMON_ASCIITEXT_H_

#include <strings.h>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/charsetconverter.h"

namespace Common {

// Whether every character of the text is below 0x80. The text's bytes are
// ORed together (64 at a time in four independent lanes where there is SSE2,
// then eight at a time) and then tested for the bits ASCII never sets, so a
// long text is checked at close to the speed of copying it.
template <class Char>
inline bool isAscii(const Char* text, std::size_t size) {
  static_assert(sizeof(Char) == 1 || sizeof(Char) == 4,
                "narrow or four-byte wide characters expected");
  constexpr std::uint64_t kBeyondAscii =
      sizeof(Char) == 1 ? 0x8080808080808080ULL : 0xFFFFFF80FFFFFF80ULL;
  const char* bytes = reinterpret_cast<const char*>(text);
  const std::size_t length = size * sizeof(Char);
  std::uint64_t bits = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  if (length >= 64) {
    // Four accumulators in registers, so that no OR waits for the one before.
    __m128i a = _mm_setzero_si128(), b = a, c = a, d = a;
    for (; i + 64 <= length; i += 64) {
      const auto* block = reinterpret_cast<const __m128i*>(bytes + i);
      a = _mm_or_si128(a, _mm_loadu_si128(block));
      b = _mm_or_si128(b, _mm_loadu_si128(block + 1));
      c = _mm_or_si128(c, _mm_loadu_si128(block + 2));
      d = _mm_or_si128(d, _mm_loadu_si128(block + 3));
    }
    const __m128i all = _mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d));
    std::uint64_t halves[2];
    std::memcpy(halves, &all, sizeof halves);
    bits = halves[0] | halves[1];  // offsets of whole words: wide characters keep their places
  }
#endif
  for (; i + 8 <= length; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes + i, sizeof word);
    bits |= word;
  }
  std::uint64_t last = 0;  // the bytes left, in the places they would have in a whole word
  if (i < length) std::memcpy(&last, bytes + i, length - i);
  return ((bits | last) & kBeyondAscii) == 0;
}

// True for the names under which the converters know UTF-8.
inline bool isUtf8Name(const std::string& charSet) {
  return strcasecmp(charSet.c_str(), "UTF-8") == 0 || strcasecmp(charSet.c_str(), "UTF8") == 0;
}

// Names of the text on the wire and of wide text, as the converters take them.
inline const std::string& utf8Name() {
  static const std::string name("UTF8");
  return name;
}
inline const std::string& wideName() {
  static const std::string name("UTF16LE");
  return name;
}

// Whether the calling thread can convert from `source` to `target` (it opens
// that pair's converter on its first ask).
inline bool canConvert(const std::string& source, const std::string& target) {
  return Common::CharSetConverter::ofThisThread(source, target) != nullptr;
}

// Converts `in` into `out` with the calling thread's converter from `source`
// to `target`; false when the names are not accepted or the text does not
// convert.
template <class In, class Out>
bool convertText(const std::string& source, const std::string& target, const In& in, Out& out) {
  Common::CharSetConverter* converter = Common::CharSetConverter::ofThisThread(source, target);
  return converter != nullptr && converter->convert(in, out);
}

}  // namespace Common

#endif  // COMMON_ASCIITEXT_H_
