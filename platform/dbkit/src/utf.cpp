// UTF-8 / UTF-16 / UTF-32 conversions of the kit (see utf.h).
#include "utf.h"

namespace dbkit::detail {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// True only for Unicode scalar values, meaning at most 0x10FFFF and outside the surrogate range
// D800–DFFF. Every encoder here replaces anything else with U+FFFD, so no output holds a lone
// surrogate.
bool isScalar(char32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

void appendUtf8(std::string& out, char32_t c) {
  if (!isScalar(c)) c = kReplacement;
  // The byte count follows the code point's range. For example, U+20AC is below 0x10000, so it
  // takes three bytes: 0xE0|2, 0x80|0x02 and 0x80|0x2C, giving E2 82 AC.
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::string toUtf8(std::wstring_view text) {
  std::string out;
  assignUtf8(out, text);
  return out;
}

void assignUtf8(std::string& out, std::wstring_view text) {
  // ASCII first, written in place; the rest of the text character by
  // character.
  out.resize(text.size());
  size_t i = 0;
  for (; i < text.size() && static_cast<char32_t>(text[i]) < 0x80; ++i)
    out[i] = static_cast<char>(text[i]);
  if (i == text.size()) return;
  // Drops the unwritten tail so that appendUtf8 continues from the first non-ASCII character.
  out.resize(i);
  for (; i < text.size(); ++i) appendUtf8(out, static_cast<char32_t>(text[i]));
}

std::wstring fromUtf8(std::string_view text) {
  std::wstring out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    unsigned char b = *p;
    if (b < 0x80) {
      out += static_cast<wchar_t>(b);
      ++p;
      continue;
    }
    int extra;
    char32_t c;
    char32_t min;
    // The lead byte fixes how many continuation bytes follow and the smallest value that length
    // may encode.
    if ((b & 0xE0) == 0xC0) {
      extra = 1, c = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      extra = 2, c = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      extra = 3, c = b & 0x07, min = 0x10000;
    } else {
      out += static_cast<wchar_t>(kReplacement);
      ++p;
      continue;
    }
    const unsigned char* q = p + 1;
    int i = 0;
    for (; i < extra && q < end && (*q & 0xC0) == 0x80; ++i, ++q) c = (c << 6) | (*q & 0x3F);
    // A sequence is replaced when it is short, overlong or not a scalar value. C0 80 is overlong
    // because it decodes to 0, which is below min 0x80.
    if (i < extra || c < min || !isScalar(c)) c = kReplacement;
    out += static_cast<wchar_t>(c);
    // Only the bytes actually consumed are skipped, so the byte that cut a short sequence off is
    // decoded on its own.
    p = q;
  }
  return out;
}

std::u16string toUtf16(std::wstring_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (wchar_t wc : text) {
    char32_t c = static_cast<char32_t>(wc);
    if (!isScalar(c)) c = kReplacement;
    if (c < 0x10000) {
      out += static_cast<char16_t>(c);
    } else {
      // For U+1D11E, c becomes 0xD11E, so the pair is D800+0x34 = D834 followed by DC00+0x11E =
      // DD1E.
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    }
  }
  return out;
}

std::wstring fromUtf16(std::u16string_view text) {
  std::wstring out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    // A high surrogate is combined only when a low one follows. Any other surrogate, even one half
    // of a reversed pair, becomes U+FFFD.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = kReplacement;
    }
    out += static_cast<wchar_t>(c);
  }
  return out;
}

}  // namespace dbkit::detail
