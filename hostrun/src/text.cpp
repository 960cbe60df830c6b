// Text conversions of the runner (see text.h).
#include "text.h"

#include <climits>
#include <cwchar>

namespace hostrun {

std::wstring widen(const std::string& text) {
  std::wstring out;
  out.reserve(text.size());
  std::mbstate_t state{};
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    wchar_t c = 0;
    // One shift state is kept across calls so multibyte sequences decode in order. A result of -1
    // (invalid) or -2 (incomplete at the end) turns only the first byte into U+FFFD. The state,
    // which is unspecified after an error, is then reset and decoding retries from the next byte.
    const std::size_t n = std::mbrtowc(&c, p, left, &state);
    if (n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2)) {
      out.push_back(L'\xFFFD');
      state = std::mbstate_t{};
      ++p;
      --left;
      continue;
    }
    const std::size_t used = n == 0 ? 1 : n;  // an embedded zero byte
    out.push_back(c);
    p += used;
    left -= used;
  }
  return out;
}

std::string narrow(const std::wstring& text) {
  std::string out;
  out.reserve(text.size());
  std::mbstate_t state{};
  char buffer[MB_LEN_MAX];
  for (const wchar_t c : text) {
    // buffer holds MB_LEN_MAX bytes, the most wcrtomb writes for one character.
    const std::size_t n = std::wcrtomb(buffer, c, &state);
    if (n == static_cast<std::size_t>(-1)) {
      out.push_back('?');
      state = std::mbstate_t{};
      continue;
    }
    out.append(buffer, n);
  }
  return out;
}

}  // namespace hostrun
