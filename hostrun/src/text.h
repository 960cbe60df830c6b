// Text conversions of the runner: between wide text and the current
// locale's narrow text (for the system's messages and the console streams).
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

}  // namespace hostrun

#endif  // HOSTRUN_SRC_TEXT_H_
