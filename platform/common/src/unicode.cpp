// Whole-text conversions between wide text, UTF-8 and UTF-16 (see unicode.h).
#include "common/unicode.h"

namespace Common::Unicode {

// Empty text passes; each wchar_t is widened to char32_t, so a surrogate unit or a value past the
// Unicode range fails the whole text.
bool isScalarText(std::wstring_view text) {
  for (wchar_t c : text)
    if (!isScalarValue(static_cast<char32_t>(c))) return false;
  return true;
}

// ASCII bytes are skipped without decoding. At the first sequence not reported valid, offset gets
// the position of its lead byte (3 for abc followed by C3) and cutShort tells whether the status
// was kCutShort. Both outputs are optional and untouched on success.
bool isValidUtf8(std::string_view text, std::size_t* offset, bool* cutShort) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  for (const char* p = begin; p < end;) {
    if (static_cast<unsigned char>(*p) < 0x80) {
      ++p;
      continue;
    }
    const DecodedUtf8 d = decodeUtf8(p, end);
    if (d.status != DecodedUtf8::Status::kValid) {
      if (offset != nullptr) *offset = static_cast<std::size_t>(p - begin);
      if (cutShort != nullptr) *cutShort = d.status == DecodedUtf8::Status::kCutShort;
      return false;
    }
    p += d.length;
  }
  return true;
}

std::string toUtf8(std::wstring_view text) {
  std::string out;
  assignUtf8(out, text);
  return out;
}

void assignUtf8(std::string& out, std::wstring_view text) {
  // ASCII first, written in place; the rest character by character.
  out.resize(text.size());
  std::size_t i = 0;
  for (; i < text.size() && static_cast<char32_t>(text[i]) < 0x80; ++i)
    out[i] = static_cast<char>(text[i]);
  if (i == text.size()) return;
  out.resize(i);
  char bytes[4];
  for (; i < text.size(); ++i)
    out.append(bytes, encodeUtf8(scalarOrReplacement(static_cast<char32_t>(text[i])), bytes));
}

std::wstring fromUtf8(std::string_view text) {
  std::wstring out;
  out.reserve(text.size());
  const char* const end = text.data() + text.size();
  for (const char* p = text.data(); p < end;) {
    // The status is not checked: invalid input adds whatever value decodeUtf8 reports, and p moves
    // on by its length.
    const DecodedUtf8 d = decodeUtf8(p, end);
    out += static_cast<wchar_t>(d.value);
    p += d.length;
  }
  return out;
}

std::u16string toUtf16(std::wstring_view text) {
  std::u16string out;
  out.reserve(text.size());
  char16_t units[2];
  for (wchar_t c : text)
    out.append(units, encodeUtf16(scalarOrReplacement(static_cast<char32_t>(c)), units));
  return out;
}

std::wstring fromUtf16(std::u16string_view text) {
  std::wstring out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    // Only a high surrogate directly followed by a low one is combined, which consumes both units.
    // Any other surrogate becomes the replacement character.
    if (isHighSurrogate(c) && i + 1 < text.size() && isLowSurrogate(text[i + 1])) {
      c = combineSurrogates(c, text[++i]);
    } else if (isSurrogate(c)) {
      c = kReplacementCharacter;
    }
    out += static_cast<wchar_t>(c);
  }
  return out;
}

std::size_t cutUtf8(std::string_view text, std::size_t limit) {
  if (limit >= text.size()) return text.size();
  std::size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}

}  // namespace Common::Unicode
