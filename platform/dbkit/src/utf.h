// Conversions between the kit's wide text (UTF-32 wchar_t) and the encodings
// the client libraries speak: UTF-8 and, for ODBC, UTF-16. Invalid input
// (stray surrogates, bad UTF-8 sequences) becomes U+FFFD; nothing throws.
#ifndef DBKIT_SRC_UTF_H_
#define DBKIT_SRC_UTF_H_

#include <string>
#include <string_view>

namespace dbkit::detail {

std::string toUtf8(std::wstring_view text);
// Replaces out's content by text in UTF-8, reusing out's storage.
void assignUtf8(std::string& out, std::wstring_view text);
std::wstring fromUtf8(std::string_view text);
std::u16string toUtf16(std::wstring_view text);
std::wstring fromUtf16(std::u16string_view text);

}  // namespace dbkit::detail

#endif  // DBKIT_SRC_UTF_H_
