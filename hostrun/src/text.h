// Text conversions of the runner: between wide text and the current
// locale's narrow text (for the system's messages and the console streams),
// and wide text to UTF-8 (for unit files).
#ifndef HOSTRUN_SRC_TEXT_H_
#define HOSTRUN_SRC_TEXT_H_

#include <string>

namespace hostrun {

// Narrow text in the current locale's character set to wide text; a byte
// that does not start a valid character becomes U+FFFD. Never fails.
std::wstring widen(const std::string& text);

// Wide text to the current locale's character set; a character the set
// cannot represent becomes '?'. Never fails.
std::string narrow(const std::wstring& text);

// Wide text to UTF-8. False (out unspecified) when the text holds a value
// that is no Unicode scalar value (a surrogate, or beyond U+10FFFF).
bool toUtf8(const std::wstring& text, std::string& out);

// True when text is valid UTF-8 (no overlong forms, surrogates or values
// beyond U+10FFFF).
bool isValidUtf8(const std::string& text);

}  // namespace hostrun

#endif  // HOSTRUN_SRC_TEXT_H_
