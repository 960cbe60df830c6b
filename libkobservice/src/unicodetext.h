// Conversions of the service's wide text (UTF-32 wchar_t on this platform)
// to the forms that are measured, hashed or handed to the file system.
// A wide value that is no Unicode scalar value (a surrogate, or beyond
// U+10FFFF) comes out as U+FFFD.
#ifndef LIBKOBSERVICE_SRC_UNICODETEXT_H_
#define LIBKOBSERVICE_SRC_UNICODETEXT_H_

#include <string>

namespace kobtext {

// True when every character of text is a Unicode scalar value.
bool IsScalarText(const std::wstring& text);

// UTF-8.
std::string ToUtf8(const std::wstring& text);

// UTF-16 code units, a character beyond U+FFFF as a surrogate pair.
std::u16string ToUtf16(const std::wstring& text);

// Wide text from UTF-8; each byte that starts no valid sequence becomes
// U+FFFD.
std::wstring FromUtf8(const std::string& text);

}  // namespace kobtext

#endif  // LIBKOBSERVICE_SRC_UNICODETEXT_H_
