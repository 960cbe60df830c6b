// UTF-8 and UTF-16 forms of wide text.
#include "unicodetext.h"

namespace kobtext {
namespace {

char32_t Scalar(wchar_t c) {
  const auto value = static_cast<char32_t>(c);
  if ((value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) return 0xFFFD;
  return value;
}

}  // namespace

bool IsScalarText(const std::wstring& text) {
  for (wchar_t c : text) {
    const auto value = static_cast<char32_t>(c);
    if ((value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) return false;
  }
  return true;
}

std::string ToUtf8(const std::wstring& text) {
  std::string out;
  out.reserve(text.size());
  for (wchar_t c : text) {
    const char32_t v = Scalar(c);
    if (v < 0x80) {
      out += static_cast<char>(v);
    } else if (v < 0x800) {
      out += static_cast<char>(0xC0 | (v >> 6));
      out += static_cast<char>(0x80 | (v & 0x3F));
    } else if (v < 0x10000) {
      out += static_cast<char>(0xE0 | (v >> 12));
      out += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (v & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (v >> 18));
      out += static_cast<char>(0x80 | ((v >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (v & 0x3F));
    }
  }
  return out;
}

std::u16string ToUtf16(const std::wstring& text) {
  std::u16string out;
  out.reserve(text.size());
  for (wchar_t c : text) {
    const char32_t v = Scalar(c);
    if (v < 0x10000) {
      out += static_cast<char16_t>(v);
    } else {
      out += static_cast<char16_t>(0xD800 + ((v - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((v - 0x10000) & 0x3FF));
    }
  }
  return out;
}

}  // namespace kobtext
