// Conversions between narrow texts of the library's interfaces and wide
// strings with the run time's multibyte conversion of the current locale.
#ifndef ZUVI_SRC_VALUES_LOCALETEXT_H_
#define ZUVI_SRC_VALUES_LOCALETEXT_H_

#include <string>

namespace ZUVI {

// False (and `out` unspecified) for a null text or one that cannot be
// converted.
bool narrowToWide(const char* text, std::wstring& out);
bool wideToNarrow(const wchar_t* text, std::string& out);

// For log lines: Common::logText of the text (control characters escaped,
// cut after Common::kLogTextLimit characters), converted, with '?' for each
// wide character that the locale cannot represent.
std::string logText(const std::wstring& text);

}  // namespace ZUVI

#endif  // ZUVI_SRC_VALUES_LOCALETEXT_H_
