// Base64 of byte vectors in the JSON encoding: the standard alphabet of
// RFC 4648, padded with '=', no line breaks. Both directions work on the
// caller's storage, so that a byte vector goes straight into and out of the
// text of a JSON value without a copy in between.
#ifndef JSONENC_SRC_BASE64_H_
#define JSONENC_SRC_BASE64_H_

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace JsonEncoding {

// The number of characters the text of `size` bytes takes.
constexpr std::size_t base64Length(std::size_t size) { return (size + 2) / 3 * 4; }

// Writes the text of [bytes, bytes + size) to `out`, which has room for
// base64Length(size) characters; writes no terminating zero.
void base64Encode(const std::uint8_t* bytes, std::size_t size, char* out);

// Replaces `bytes` with the decoded text. Decoding stops at the first '=' or
// the first character outside the alphabet (the rest is ignored); a final
// group of two or three characters gives one or two bytes, a single leftover
// character nothing.
void base64Decode(std::string_view text, std::vector<std::uint8_t>& bytes);

}  // namespace JsonEncoding

#endif  // JSONENC_SRC_BASE64_H_
