// Base64 of byte vectors in the JSON encoding: the standard alphabet of
// RFC 4648, padded with '=', no line breaks.
#ifndef JSONENC_SRC_BASE64_H_
#define JSONENC_SRC_BASE64_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace JsonEncoding {

// The empty vector gives the empty string.
std::string base64Encode(const std::vector<std::uint8_t>& bytes);

// Replaces `bytes` with the decoded text. Decoding stops at the first '=' or
// the first character outside the alphabet (the rest is ignored); a final
// group of two or three characters gives one or two bytes, a single leftover
// character nothing.
void base64Decode(std::string_view text, std::vector<std::uint8_t>& bytes);

}  // namespace JsonEncoding

#endif  // JSONENC_SRC_BASE64_H_
