// Texts a peer controls, escaped and cut for a log line.
#include "common/logtext.h"

#include <cstdint>

namespace Common {

namespace {

const char kHex[] = "0123456789abcdef";

bool isControl(std::uint32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

// A wide value that is no character: a surrogate or beyond U+10FFFF.
bool isNoCharacter(std::uint32_t c) { return (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF; }

// Appends the escape of control character or backslash c.
template <class String>
void appendEscape(String& out, std::uint32_t c) {
  using Char = typename String::value_type;
  out.push_back(Char('\\'));
  switch (c) {
    case '\\': out.push_back(Char('\\')); return;
    case '\n': out.push_back(Char('n')); return;
    case '\r': out.push_back(Char('r')); return;
    case '\t': out.push_back(Char('t')); return;
    default: break;
  }
  const int digits = c < 0x100 ? 2 : c < 0x10000 ? 4 : 8;
  out.push_back(Char(digits == 2 ? 'x' : digits == 4 ? 'u' : 'U'));
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
    out.push_back(Char(kHex[(c >> shift) & 0xF]));
}

template <class String>
void appendLength(String& out, std::size_t characters) {
  const std::string note = "... (" + std::to_string(characters) + " characters)";
  out.append(note.begin(), note.end());
}

// The length of the UTF-8 character starting at text[i], or 0 when the byte
// there begins none (a stray continuation byte, an overlong or cut
// sequence, a surrogate or a value beyond U+10FFFF); its value in `c`.
std::size_t utf8Character(std::string_view text, std::size_t i, std::uint32_t& c) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char first = byte(i);
  std::size_t length = 0;
  if (first < 0x80) {
    c = first;
    return 1;
  }
  if (first >= 0xC2 && first <= 0xDF) {
    length = 2;
    c = first & 0x1F;
  } else if (first >= 0xE0 && first <= 0xEF) {
    length = 3;
    c = first & 0x0F;
  } else if (first >= 0xF0 && first <= 0xF4) {
    length = 4;
    c = first & 0x07;
  } else {
    return 0;
  }
  if (text.size() - i < length) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    c = (c << 6) | (byte(i + k) & 0x3F);
  }
  if ((length == 3 && c < 0x800) || (length == 4 && c < 0x10000) || c > 0x10FFFF ||
      (c >= 0xD800 && c <= 0xDFFF))
    return 0;
  return length;
}

}  // namespace

std::wstring logText(std::wstring_view text, std::size_t limit) {
  std::wstring out;
  out.reserve(text.size() < limit ? text.size() : limit);
  std::size_t taken = 0;
  for (; taken < text.size() && taken < limit; ++taken) {
    const wchar_t c = text[taken];
    const auto code = static_cast<std::uint32_t>(c);
    if (c == L'\\' || isControl(code) || isNoCharacter(code))
      appendEscape(out, code);
    else
      out.push_back(c);
  }
  if (taken < text.size()) appendLength(out, text.size());
  return out;
}

std::string logText(std::string_view utf8, std::size_t limit) {
  std::string out;
  out.reserve(utf8.size() < limit ? utf8.size() : limit);
  std::size_t characters = 0;
  std::size_t i = 0;
  while (i < utf8.size()) {
    std::uint32_t c = 0;
    const std::size_t length = utf8Character(utf8, i, c);
    if (characters < limit) {
      if (length == 0)
        appendEscape(out, static_cast<unsigned char>(utf8[i]));
      else if (c == '\\' || isControl(c))
        appendEscape(out, c);
      else
        out.append(utf8.substr(i, length));
    }
    ++characters;
    i += length == 0 ? 1 : length;
  }
  if (characters > limit) appendLength(out, characters);
  return out;
}

std::wstring logText(const wchar_t* text, std::size_t limit) {
  return logText(text ? std::wstring_view(text) : std::wstring_view(), limit);
}

std::string logText(const char* utf8, std::size_t limit) {
  return logText(utf8 ? std::string_view(utf8) : std::string_view(), limit);
}

}  // namespace Common
