// UTF-8 and UTF-16 forms of wide text, and wide text from UTF-8.
#include "unicodetext.h"

namespace kobtext {
namespace {

// Maps surrogates and values past U+10FFFF to U+FFFD, so the encoders below only see scalar values
// and never emit more than four UTF-8 bytes or a lone surrogate.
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
  // One byte per character is only a lower bound, and multi-byte characters grow the string
  // further.
  out.reserve(text.size());
  for (wchar_t c : text) {
    const char32_t v = Scalar(c);
    if (v < 0x80) {
      out += static_cast<char>(v);
    } else if (v < 0x800) {
      // Example: U+00E9 gives 0xC0|(0xE9>>6)=0xC3, then 0x80|(0xE9&0x3F)=0xA9.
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
      // Example: U+1F600 less 0x10000 is 0xF600, whose top ten bits 0x3D give 0xD83D and whose low
      // ten bits 0x200 give 0xDE00.
      out += static_cast<char16_t>(0xD800 + ((v - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((v - 0x10000) & 0x3FF));
    }
  }
  return out;
}

std::wstring FromUtf8(const std::string& text) {
  std::wstring out;
  out.reserve(text.size());
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    char32_t value = 0, minimum = 0;
    // Lead bytes 0xC0, 0xC1 and 0xF5 to 0xFF, and stray continuation bytes, match no branch and
    // leave length 0, which marks the byte invalid.
    if (lead < 0x80) {
      length = 1, value = lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4, value = lead & 0x07, minimum = 0x10000;
    }
    // A sequence cut off by the end of text is invalid as a whole.
    bool valid = length != 0 && i + length <= text.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      if ((byte(i + k) & 0xC0) != 0x80)
        valid = false;
      else
        value = (value << 6) | (byte(i + k) & 0x3F);
    }
    // The minimum rejects overlong forms (E0 80 80 decodes to 0, under 0x800), and the Scalar
    // check rejects surrogates and values past U+10FFFF.
    if (valid && (value < minimum || Scalar(static_cast<wchar_t>(value)) != value)) valid = false;
    out += valid ? static_cast<wchar_t>(value) : L'\uFFFD';
    // After a bad sequence only one byte is skipped, so each of its continuation bytes also
    // becomes its own U+FFFD.
    i += valid ? length : 1;
  }
  return out;
}

}  // namespace kobtext
