// Conversions between the UTF-8 of file names and settings and wide text, for
// code that runs outside signal handlers.
#ifndef ZELTOTOOLS_SRC_WIDETEXT_H_
#define ZELTOTOOLS_SRC_WIDETEXT_H_

#include <string>

namespace ZeltoCommon {

// Wide characters that are no Unicode scalar value become '?'.
std::string ToUtf8(const wchar_t* text);
// Bytes that are not UTF-8 (a file name may hold any) keep their values, one
// wide character each, so nothing of the name is lost from sight.
std::wstring FromUtf8(const std::string& text);

}  // namespace ZeltoCommon

#endif  // ZELTOTOOLS_SRC_WIDETEXT_H_
