// Literal forms of default values in view definitions; see identifiertext.h.
#include "identifiertext.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>


namespace kobdb {

std::wstring StringLiteral(const std::wstring& text, bool national) {
  std::wstring out = national ? L"N'" : L"'";
  for (wchar_t c : text) {
    out += c;
    if (c == L'\'') out += L'\'';
  }
  return out + L"'";
}

bool NumberLiteral(const std::wstring& text, bool integer, std::wstring& literal) {
  const std::size_t first = text.find_first_not_of(L" \t");
  if (first == std::wstring::npos) return false;
  const std::size_t last = text.find_last_not_of(L" \t");
  // Parsed from ASCII with the C library's locale-free converters, so a
  // decimal comma of the process's locale never changes the value.
  std::string ascii;
  for (std::size_t i = first; i <= last; ++i) {
    const wchar_t c = text[i];
    if (c < 0x20 || c > 0x7e) return false;
    ascii += static_cast<char>(c);
  }
  const char* begin = ascii.data();
  const char* end = begin + ascii.size();
  if (*begin == '+') {  // from_chars takes no plus sign
    ++begin;
    if (begin == end || *begin == '-') return false;
  }
  char buffer[64];
  if (integer) {
    std::int32_t value = 0;
    const auto [ptr, ec] = std::from_chars(begin, end, value);
    if (ec != std::errc() || ptr != end) return false;
    const auto out = std::to_chars(buffer, buffer + sizeof buffer, value);
    literal.assign(buffer, out.ptr);
    return true;
  }
  double value = 0;
  const auto [ptr, ec] = std::from_chars(begin, end, value);
  if (ec != std::errc() || ptr != end || !std::isfinite(value)) return false;
  // Shortest form that reads back as the same double.
  const auto out = std::to_chars(buffer, buffer + sizeof buffer, value);
  literal.assign(buffer, out.ptr);
  return true;
}

}  // namespace kobdb
