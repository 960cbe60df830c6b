// Texts a peer controls, in the form in which they enter a log line.
//
// A peer can put anything into a name, a key, a comment or a method name:
// line feeds that would start a forged log line, terminal escapes, megabytes
// that every call would copy into the log. logText gives such a text as one
// readable piece of one line:
//   - every control character (C0, DEL, C1, and U+2028/U+2029, the line and
//     paragraph separators) is written as an escape: "\n", "\r", "\t", "\xHH"
//     or "\uHHHH", and so is a wide value that is no character (a surrogate,
//     "\UHHHHHHHH" beyond U+FFFF); a backslash is doubled, so an escape
//     cannot be forged;
//   - a text of more than `limit` characters is cut after `limit` of them
//     and followed by "... (N characters)", N its full length.
// Narrow texts are read as UTF-8; a byte that is no part of a character is
// written "\xHH" and counts as one character.
//
// kLogTextLimit (256 characters) is the limit for one text a peer sent (a
// name, a key, a label); kLogMessageLimit (1024) for a whole message made of
// such texts and words of its own (the message of a refusal).
//
// Pure functions: no locks, no shared state.
#ifndef COMMON_LOGTEXT_H_
#define COMMON_LOGTEXT_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace Common {

inline constexpr std::size_t kLogTextLimit = 256;
inline constexpr std::size_t kLogMessageLimit = 1024;

std::wstring logText(std::wstring_view text, std::size_t limit = kLogTextLimit);
std::string logText(std::string_view utf8, std::size_t limit = kLogTextLimit);
// A null pointer is the empty text.
std::wstring logText(const wchar_t* text, std::size_t limit = kLogTextLimit);
std::string logText(const char* utf8, std::size_t limit = kLogTextLimit);

}  // namespace Common

#endif  // COMMON_LOGTEXT_H_
