// The size of a JSON text as a compact writer lays it out: without the
// blanks and line ends between its tokens (those inside its strings stay).
// A record stored in the JSON encoding outside a packet is laid out with
// them; what travels has none.
#ifndef TESTING_COMPACTJSON_H_
#define TESTING_COMPACTJSON_H_

#include <cstddef>
#include <vector>

namespace kobtest {

std::size_t CompactJsonSize(const std::vector<unsigned char>& text);

}  // namespace kobtest

#endif  // TESTING_COMPACTJSON_H_
