// Common::ExceptionMessage: the other form of a message, converted once per
// object under a once-flag (see exceptionmessage.h).
#include "common/exceptionmessage.h"

#include <cwchar>

namespace Common {
namespace {

// The current locale's multibyte conversion; false when a character cannot
// be represented.
bool toNarrow(const std::wstring& in, std::string& out) {
  // The first pass only measures. With a null destination, wcsrtombs returns the byte count
  // without the terminator, or -1 when a character has no form in the current locale.
  std::mbstate_t state{};
  const wchar_t* source = in.c_str();
  const std::size_t length = std::wcsrtombs(nullptr, &source, 0, &state);
  if (length == static_cast<std::size_t>(-1)) return false;
  std::string converted(length, '\0');
  // The measuring pass advanced both state and source, so both are reset before the real
  // conversion.
  state = std::mbstate_t{};
  source = in.c_str();
  if (std::wcsrtombs(converted.data(), &source, length, &state) != length) return false;
  out.swap(converted);
  return true;
}

// Mirrors toNarrow: it measures in wide characters, then converts into a string of exactly that
// length.
bool toWide(const std::string& in, std::wstring& out) {
  std::mbstate_t state{};
  const char* source = in.c_str();
  const std::size_t length = std::mbsrtowcs(nullptr, &source, 0, &state);
  if (length == static_cast<std::size_t>(-1)) return false;
  std::wstring converted(length, L'\0');
  state = std::mbstate_t{};
  source = in.c_str();
  if (std::mbsrtowcs(converted.data(), &source, length, &state) != length) return false;
  out.swap(converted);
  return true;
}

}  // namespace

ExceptionMessage::ExceptionMessage(const char* narrow) : narrow_(narrow) {}
ExceptionMessage::ExceptionMessage(const wchar_t* wide) : wide_(wide) {}
// Only the given texts are copied; the converted caches and once-flags start fresh, since a
// once_flag cannot be copied.
ExceptionMessage::ExceptionMessage(const ExceptionMessage& other)
    : narrow_(other.narrow_), wide_(other.wide_) {}

// When the other form was given, it is converted once under narrowOnce_, and later calls reuse
// that result or failure. If the conversion throws, call_once leaves the flag unset, so a later
// call tries again.
const char* ExceptionMessage::narrow(const char* fallback) const noexcept {
  if (!narrow_.empty()) return narrow_.c_str();
  try {
    std::call_once(narrowOnce_, [this] { narrowFailed_ = !toNarrow(wide_, narrowConverted_); });
    return narrowFailed_ ? fallback : narrowConverted_.c_str();
  } catch (...) {
    return fallback;  // no memory for the converted text
  }
}

const wchar_t* ExceptionMessage::wide(const wchar_t* fallback) const noexcept {
  if (!wide_.empty()) return wide_.c_str();
  try {
    std::call_once(wideOnce_, [this] { wideFailed_ = !toWide(narrow_, wideConverted_); });
    return wideFailed_ ? fallback : wideConverted_.c_str();
  } catch (...) {
    return fallback;
  }
}

}  // namespace Common
