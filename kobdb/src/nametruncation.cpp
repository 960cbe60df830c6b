// Identifier truncation; see nametruncation.h.
#include "nametruncation.h"

#include <cwchar>

#include "common/unicode.h"

namespace kobdb {
namespace {

// Length of one character (a wchar_t holding a code point) in the measure.
std::size_t CharLength(wchar_t c, NameMeasure measure) {
  // The measure decides the count: UTF-16 gives 1 or 2 units per code point and UTF-8 gives 1 to 4
  // bytes, so a code point above U+FFFF measures 2 in one and 4 in the other.
  const auto cp = static_cast<char32_t>(c);
  return measure == NameMeasure::Utf16Units ? Common::Unicode::utf16Length(cp)
                                            : Common::Unicode::utf8Length(cp);
}

}  // namespace

std::size_t IdentifierLength(const std::wstring& name, NameMeasure measure) {
  std::size_t length = 0;
  for (wchar_t c : name) length += CharLength(c, measure);
  return length;
}

std::uint64_t NameHash(const std::wstring& name) {
  std::uint64_t hash = 14695981039346656037ULL;
  auto addUnit = [&hash](std::uint32_t unit) {
    // Feeds the unit's low byte and then its high byte, each XORed into the hash and then
    // multiplied by the FNV prime.
    for (int shift = 0; shift < 16; shift += 8) {
      hash ^= (unit >> shift) & 0xFF;
      hash *= 1099511628211ULL;
    }
  };
  for (wchar_t c : name) {
    const auto cp = static_cast<char32_t>(c);
    // A value past the last code point has no UTF-16 encoding, so it goes to addUnit unencoded.
    if (cp > Common::Unicode::kMaxCodePoint) {
      addUnit(cp);
      continue;
    }
    char16_t units[2];
    const std::size_t count = Common::Unicode::encodeUtf16(cp, units);
    for (std::size_t i = 0; i < count; ++i) addUnit(units[i]);
  }
  return hash;
}

std::wstring TruncateIdentifier(const std::wstring& name, std::size_t limit, NameMeasure measure) {
  if (IdentifierLength(name, measure) < limit) return name;

  // Nine keeps the result one below limit after up to eight hex digits; e.g. limit 64 gives room
  // 55, a prefix of at most 55 and at most 63 in all.
  const std::size_t room = limit - 9;
  std::size_t used = 0;
  std::size_t chars = 0;
  // Stops before a character that would pass room, so with 54 of 55 used a 2-byte character is
  // left out and the prefix ends one short.
  while (chars < name.size() && used + CharLength(name[chars], measure) <= room) {
    used += CharLength(name[chars], measure);
    ++chars;
  }
  wchar_t digits[16];
  std::swprintf(digits, 16, L"%x", static_cast<unsigned>(NameHash(name) & 0xFFFFFFFFu));
  return name.substr(0, chars) + digits;
}

}  // namespace kobdb
