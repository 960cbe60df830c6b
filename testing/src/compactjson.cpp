// The compact size of a JSON text.
#include "testing/compactjson.h"

namespace kobtest {

// Counts every byte inside strings, but whitespace outside strings is not counted. Example: `{ "a
// b" }` counts 7, the size of `{"a b"}`.
std::size_t CompactJsonSize(const std::vector<unsigned char>& text) {
  std::size_t size = 0;
  bool quoted = false, escaped = false;
  for (const unsigned char c : text) {
    if (quoted) {
      // A quote that follows a backslash leaves the string open, and a backslash that follows a
      // backslash escapes nothing after it.
      quoted = escaped || c != '"';
      escaped = !escaped && c == '\\';
    } else if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
      continue;
    } else {
      quoted = c == '"';
    }
    ++size;
  }
  return size;
}

}  // namespace kobtest
