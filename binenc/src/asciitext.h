// Plain ASCII text is the same in UTF-8, in the wide encoding and in a UTF-8
// narrow character set, so the cursors move it without a character-set
// conversion; everything else goes through the converters of the thread
// that moves it, which are opened once per thread rather than per packet.
#ifndef BINENC_SRC_ASCIITEXT_H_
#define BINENC_SRC_ASCIITEXT_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <strings.h>

#include "common/charsetconverter.h"

namespace BinaryEncoding {

// Both look at eight bytes at a time: long texts are checked at close to
// the speed of copying them.
inline bool isAscii(const char* text, std::size_t size) {
  std::uint64_t bits = 0;
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text + i, sizeof word);
    bits |= word;
  }
  for (; i < size; ++i) bits |= static_cast<unsigned char>(text[i]);
  return (bits & 0x8080808080808080ULL) == 0;
}

inline bool isAscii(const wchar_t* text, std::size_t size) {
  static_assert(sizeof(wchar_t) == 4, "four-byte wide characters expected");
  std::uint64_t bits = 0;
  std::size_t i = 0;
  for (; i + 2 <= size; i += 2) {
    std::uint64_t pair;
    std::memcpy(&pair, text + i, sizeof pair);
    bits |= pair;
  }
  if (i < size) bits |= static_cast<std::uint32_t>(text[i]);
  return (bits & 0xFFFFFF80FFFFFF80ULL) == 0;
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

}  // namespace BinaryEncoding

#endif  // BINENC_SRC_ASCIITEXT_H_
