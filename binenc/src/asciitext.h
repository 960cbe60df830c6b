// Plain ASCII text is the same in UTF-8, in the wide encoding and in a UTF-8
// narrow character set, so the cursors move it without a character-set
// conversion; everything else goes through the converters.
#ifndef BINENC_SRC_ASCIITEXT_H_
#define BINENC_SRC_ASCIITEXT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <strings.h>

namespace BinaryEncoding {

inline bool isAscii(const char* text, std::size_t size) {
  unsigned char bits = 0;
  for (std::size_t i = 0; i < size; ++i) bits |= static_cast<unsigned char>(text[i]);
  return bits < 0x80;
}

inline bool isAscii(const wchar_t* text, std::size_t size) {
  std::uint32_t bits = 0;
  for (std::size_t i = 0; i < size; ++i) bits |= static_cast<std::uint32_t>(text[i]);
  return bits < 0x80;
}

// True for the names under which the converters know UTF-8.
inline bool isUtf8Name(const std::string& charSet) {
  return strcasecmp(charSet.c_str(), "UTF-8") == 0 || strcasecmp(charSet.c_str(), "UTF8") == 0;
}

}  // namespace BinaryEncoding

#endif  // BINENC_SRC_ASCIITEXT_H_
