// Locale conversions of names and messages (see localetext.h).
#include "values/localetext.h"

#include <climits>
#include <cwchar>

#include "common/logtext.h"

namespace ZUVI {

// Two passes: the first, with no destination, counts the wide characters; the second converts into
// a string of exactly that size. For "abc" the count is 3 and out holds three characters.
bool narrowToWide(const char* text, std::wstring& out) {
  if (text == nullptr) return false;
  std::mbstate_t state{};
  const char* cursor = text;
  std::size_t length = std::mbsrtowcs(nullptr, &cursor, 0, &state);
  // A value of -1 means an invalid multibyte sequence appears somewhere in the text.
  if (length == static_cast<std::size_t>(-1)) return false;
  out.assign(length, L'\0');
  // Both passes start from the initial shift state at the start of the text.
  state = std::mbstate_t{};
  cursor = text;
  std::mbsrtowcs(out.data(), &cursor, length, &state);
  return true;
}

// This is the same two-pass scheme in the other direction, and it fails on any wide character the
// locale has no form for.
bool wideToNarrow(const wchar_t* text, std::string& out) {
  if (text == nullptr) return false;
  std::mbstate_t state{};
  const wchar_t* cursor = text;
  std::size_t length = std::wcsrtombs(nullptr, &cursor, 0, &state);
  if (length == static_cast<std::size_t>(-1)) return false;
  out.assign(length, '\0');
  state = std::mbstate_t{};
  cursor = text;
  std::wcsrtombs(out.data(), &cursor, length, &state);
  return true;
}

std::string logText(const std::wstring& text) {
  // Escaped and cut first: a peer's text is one readable piece of one line.
  const std::wstring shown = Common::logText(text);
  std::string out;
  if (wideToNarrow(shown.c_str(), out)) return out;
  out.clear();
  // MB_LEN_MAX is the largest number of bytes one character can take, so wcrtomb cannot write past
  // the buffer.
  char buffer[MB_LEN_MAX];
  // This runs only when the whole-string conversion failed: each character is converted on its own
  // with a fresh state, so one unrepresentable character costs one '?' and the rest keep their
  // bytes.
  for (wchar_t c : shown) {
    std::mbstate_t state{};
    std::size_t n = std::wcrtomb(buffer, c, &state);
    if (n == static_cast<std::size_t>(-1)) {
      out += '?';
    } else {
      out.append(buffer, n);
    }
  }
  return out;
}

}  // namespace ZUVI
