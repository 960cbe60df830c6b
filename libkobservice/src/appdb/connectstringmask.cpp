// Masking the credentials of a connect string.
#include "appdb/connectstringmask.h"

namespace {

const wchar_t kMask[] = L"***";

bool IsSpace(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; }

wchar_t Lower(wchar_t c) { return (c >= L'A' && c <= L'Z') ? c - L'A' + L'a' : c; }

// Whether text at `at` starts the key `key` (case ignored) that is followed,
// after blanks, by '='; sets `value` to the position after the '=' and the
// blanks behind it.
bool KeyAt(const std::wstring& text, std::size_t at, const wchar_t* key, std::size_t& value) {
  std::size_t i = at;
  for (const wchar_t* k = key; *k; ++k, ++i)
    if (i >= text.size() || Lower(text[i]) != *k) return false;
  while (i < text.size() && IsSpace(text[i])) ++i;
  if (i >= text.size() || text[i] != L'=') return false;
  ++i;
  while (i < text.size() && IsSpace(text[i])) ++i;
  value = i;
  return true;
}

// The end of the value starting at `i`: a quoted libpq value ('...' with
// backslash escapes), a braced ODBC value ({...} with "}}" inside), or up to
// the separator (';' in ODBC strings; a blank, or '&' in a URI's query,
// otherwise).
std::size_t ValueEnd(const std::wstring& text, std::size_t i, bool odbc) {
  if (i < text.size() && text[i] == L'\'') {
    for (++i; i < text.size(); ++i) {
      if (text[i] == L'\\')
        ++i;
      else if (text[i] == L'\'')
        return i + 1;
    }
    return text.size();
  }
  if (i < text.size() && text[i] == L'{') {
    for (++i; i < text.size(); ++i) {
      if (text[i] == L'}') {
        if (i + 1 < text.size() && text[i + 1] == L'}')
          ++i;
        else
          return i + 1;
      }
    }
    return text.size();
  }
  while (i < text.size() && !(odbc ? text[i] == L';' : IsSpace(text[i]) || text[i] == L'&')) ++i;
  return i;
}

// Masks the password of a URI's user information ("scheme://user:pw@host").
std::wstring MaskUri(std::wstring text) {
  const std::size_t scheme = text.find(L"://");
  if (scheme == std::wstring::npos) return text;
  const std::size_t start = scheme + 3;
  const std::size_t end = text.find_first_of(L"/?#", start);
  const std::size_t at = text.rfind(L'@', end == std::wstring::npos ? std::wstring::npos : end);
  if (at == std::wstring::npos || at < start) return text;
  const std::size_t colon = text.find(L':', start);
  if (colon == std::wstring::npos || colon > at) return text;
  return text.replace(colon + 1, at - colon - 1, kMask);
}

}  // namespace

std::wstring MaskConnectString(const std::wstring& connectString) {
  std::wstring text = MaskUri(connectString);
  const bool odbc = text.find(L';') != std::wstring::npos;
  static const wchar_t* const kKeys[] = {L"password", L"pwd"};
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i > 0 && !(IsSpace(text[i - 1]) || text[i - 1] == L';' || text[i - 1] == L'?' ||
                   text[i - 1] == L'&'))
      continue;
    for (const wchar_t* key : kKeys) {
      std::size_t value;
      if (!KeyAt(text, i, key, value)) continue;
      const std::size_t end = ValueEnd(text, value, odbc);
      text.replace(value, end - value, kMask);
      i = value + 2;
      break;
    }
  }
  return text;
}
