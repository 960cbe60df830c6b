// Code-point arithmetic of UTF-8, UTF-16 and wide text (UTF-32 wchar_t on
// this platform): one character encoded or decoded, text converted whole,
// lengths counted and UTF-8 text cut at a character boundary.
//
// A Unicode scalar value is a code point up to U+10FFFF that is no
// surrogate (U+D800 to U+DFFF). Conversions never throw beyond allocation
// failures and never fail: what is no scalar value (a wide surrogate, a
// value beyond U+10FFFF, a stray UTF-16 surrogate, an ill-formed UTF-8
// sequence) becomes U+FFFD. Where invalid text must be refused instead, test
// it first with isScalarText or isValidUtf8.
//
// UTF-8 is decoded strictly (no overlong forms, no surrogates, nothing beyond
// U+10FFFF). An ill-formed sequence is replaced by one U+FFFD per maximal
// part that could begin a valid sequence, as the Unicode standard
// recommends: a cut sequence "\xE2\x82" gives one U+FFFD, the overlong
// "\xC0\xAF" two, the surrogate "\xED\xA0\x80" three.
//
// The single-character functions are inline and allocate nothing, so they
// suit hot loops and signal handlers alike.
#ifndef COMMON_UNICODE_H_
#define COMMON_UNICODE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace Common::Unicode {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;
inline constexpr char32_t kMaxCodePoint = 0x10FFFF;

constexpr bool isSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }
constexpr bool isHighSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
constexpr bool isLowSurrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }
constexpr bool isScalarValue(char32_t c) { return c <= kMaxCodePoint && !isSurrogate(c); }

// c itself when it is a scalar value, else U+FFFD.
constexpr char32_t scalarOrReplacement(char32_t c) {
  return isScalarValue(c) ? c : kReplacementCharacter;
}

// The character a high and a low surrogate stand for together.
constexpr char32_t combineSurrogates(char32_t high, char32_t low) {
  return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
}

// Bytes of c in UTF-8 (1 to 4), by the size of the value alone: a surrogate
// counts as three bytes, anything from U+10000 on as four.
constexpr std::size_t utf8Length(char32_t c) {
  return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

// UTF-16 code units of c: two from U+10000 on (a surrogate pair), else one.
constexpr std::size_t utf16Length(char32_t c) { return c >= 0x10000 ? 2 : 1; }

// Writes the UTF-8 bytes of c (at most U+10FFFF) to out, which has room for
// four, and returns how many. The bit pattern is written as it stands: a
// surrogate value gives its three-byte form, which some digests need; pass
// scalarOrReplacement(c) for well-formed UTF-8.
constexpr std::size_t encodeUtf8(char32_t c, char* out) {
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

// Writes the UTF-16 code units of c (at most U+10FFFF) to out, which has room
// for two, and returns how many: a surrogate pair from U+10000 on.
constexpr std::size_t encodeUtf16(char32_t c, char16_t* out) {
  if (c < 0x10000) {
    out[0] = static_cast<char16_t>(c);
    return 1;
  }
  c -= 0x10000;
  out[0] = static_cast<char16_t>(0xD800 + (c >> 10));
  out[1] = static_cast<char16_t>(0xDC00 + (c & 0x3FF));
  return 2;
}

// A key whose order is the UTF-16 code-unit order of the characters: those
// from U+E000 to U+FFFF sort after every character beyond U+FFFF, whose
// surrogates lie below them. Comparing texts key by key compares their UTF-16
// forms.
constexpr std::uint32_t utf16OrderKey(char32_t c) {
  return c >= 0xE000 && c <= 0xFFFF ? c + 0x200000 : c;
}

// One UTF-8 sequence read from the start of a text.
struct DecodedUtf8 {
  enum class Status : std::uint8_t {
    kValid,      // a well-formed sequence of `length` bytes
    kIllFormed,  // `length` bytes that start no well-formed sequence
    kCutShort,   // a well-formed beginning that the end of the text cuts
  };
  char32_t value;      // the character, U+FFFD unless kValid
  std::size_t length;  // bytes taken, at least 1
  Status status;
};

// Decodes the sequence at the start of [p, end); p < end.
constexpr DecodedUtf8 decodeUtf8(const char* p, const char* end) {
  const auto byte = [p](std::size_t i) { return static_cast<unsigned char>(p[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1, DecodedUtf8::Status::kValid};
  std::size_t length;
  char32_t value;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // overlong below
    if (lead == 0xED) high = 0x9F;  // surrogates above
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // overlong below
    if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF above
  } else {
    return {kReplacementCharacter, 1, DecodedUtf8::Status::kIllFormed};
  }
  const auto available = static_cast<std::size_t>(end - p);
  for (std::size_t k = 1; k < length; ++k) {
    if (k == available) return {kReplacementCharacter, k, DecodedUtf8::Status::kCutShort};
    const unsigned char b = byte(k);
    if (k == 1 ? (b < low || b > high) : (b & 0xC0) != 0x80)
      return {kReplacementCharacter, k, DecodedUtf8::Status::kIllFormed};
    value = (value << 6) | (b & 0x3F);
  }
  return {value, length, DecodedUtf8::Status::kValid};
}

// True when every character of text is a scalar value.
bool isScalarText(std::wstring_view text);

// True when text is well-formed UTF-8. Otherwise false, and when offset is
// given it receives the position of the first ill-formed or cut sequence
// and cutShort (when given) whether the text merely ends inside it.
bool isValidUtf8(std::string_view text, std::size_t* offset = nullptr, bool* cutShort = nullptr);

// Wide text as UTF-8.
std::string toUtf8(std::wstring_view text);
// The same into out, replacing its content and reusing its storage.
void assignUtf8(std::string& out, std::wstring_view text);
// UTF-8 as wide text.
std::wstring fromUtf8(std::string_view text);

// Wide text as UTF-16 code units.
std::u16string toUtf16(std::wstring_view text);
// UTF-16 code units as wide text; a surrogate pair gives one character.
std::wstring fromUtf16(std::u16string_view text);

// The length of text's UTF-8 prefix of at most `limit` bytes that ends on a
// character boundary: text.size() when it fits, else `limit` stepped back
// over continuation bytes. 0 for a limit of 0.
std::size_t cutUtf8(std::string_view text, std::size_t limit);

}  // namespace Common::Unicode

#endif  // COMMON_UNICODE_H_
