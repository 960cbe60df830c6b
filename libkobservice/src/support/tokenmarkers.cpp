// The built-in marker words and the parser of the TokenMarkers key.
#include "support/tokenmarkers.h"

#include <cstdint>
#include <vector>

namespace {

// Commas and whitespace both split items, and a run of them counts as one split, because Parse
// drops the empty items between them.
bool IsSeparator(wchar_t c) {
  return c == L',' || c == L' ' || c == L'\t' || c == L'\r' || c == L'\n';
}

// One number of the list: decimal with an optional '-', or "0x" and hex
// digits; within 32 bits.
std::optional<std::uint32_t> ParseWord(const std::wstring& item) {
  std::size_t i = 0;
  std::uint64_t value = 0;
  // The hex path needs at least one digit after the prefix, so a bare "0x" falls to the decimal
  // path and fails on the 'x'.
  if (item.size() > 2 && item[0] == L'0' && (item[1] == L'x' || item[1] == L'X')) {
    for (i = 2; i < item.size(); ++i) {
      const wchar_t c = item[i];
      int digit;
      if (c >= L'0' && c <= L'9')
        digit = c - L'0';
      else if (c >= L'a' && c <= L'f')
        digit = c - L'a' + 10;
      else if (c >= L'A' && c <= L'F')
        digit = c - L'A' + 10;
      else
        return std::nullopt;
      value = value * 16 + digit;
      // Checking after every digit keeps value inside 64 bits, and any value above 32 bits fails
      // here, though leading zeros such as "0x000000001" pass.
      if (value > 0xFFFFFFFFu) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
  }
  const bool negative = !item.empty() && item[0] == L'-';
  if (negative) i = 1;
  if (i == item.size()) return std::nullopt;
  for (; i < item.size(); ++i) {
    const wchar_t c = item[i];
    if (c < L'0' || c > L'9') return std::nullopt;
    value = value * 10 + (c - L'0');
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  if (negative) {
    // Accepts down to -2147483648; the negation is done in 64 bits and wraps on the cast, so "-1"
    // gives 0xFFFFFFFF and "-2147483648" gives 0x80000000.
    if (value > 0x80000000u) return std::nullopt;
    return static_cast<std::uint32_t>(-static_cast<std::int64_t>(value));
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

TokenMarkers TokenMarkers::BuiltIn() {
  TokenMarkers markers;
  markers.words = {0x6b6f6231u, 0x9e3779b9u, 0x7f4a7c15u, 0x85ebca6bu, 0xc2b2ae35u};
  return markers;
}

std::optional<TokenMarkers> TokenMarkers::Parse(const std::wstring& text) {
  std::vector<std::wstring> items;
  std::wstring item;
  for (wchar_t c : text) {
    if (IsSeparator(c)) {
      if (!item.empty()) items.push_back(item);
      item.clear();
    } else {
      item += c;
    }
  }
  if (!item.empty()) items.push_back(item);
  // Exactly five items are required, so fewer, more or an empty text yield nullopt.
  if (items.size() != 5) return std::nullopt;
  TokenMarkers markers;
  for (std::size_t k = 0; k < 5; ++k) {
    const std::optional<std::uint32_t> word = ParseWord(items[k]);
    // One bad item rejects the whole text, so a half-filled markers is never returned.
    if (!word) return std::nullopt;
    markers.words[k] = *word;
  }
  return markers;
}
