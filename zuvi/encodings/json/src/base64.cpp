// Base64 encoding and decoding of byte vectors.
#include "base64.h"

#include <array>
#include <cstring>

namespace JsonEncoding {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The six-bit value of every character; kInvalid (high bit set) outside the
// alphabet, '=' included.
constexpr std::uint8_t kInvalid = 0x80;
constexpr std::array<std::uint8_t, 256> kSextets = [] {
  std::array<std::uint8_t, 256> table{};
  for (std::uint8_t& entry : table) entry = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}();

// The two characters of every twelve bits, first character in the low byte.
constexpr std::array<std::uint16_t, 4096> kPairs = [] {
  std::array<std::uint16_t, 4096> table{};
  for (unsigned i = 0; i < 4096; ++i) {
    table[i] = static_cast<std::uint16_t>(static_cast<unsigned char>(kAlphabet[i >> 6]) |
                                          (static_cast<unsigned char>(kAlphabet[i & 63]) << 8));
  }
  return table;
}();

// The sextet of every character already shifted to its place in a group of
// four (by 18, 12, 6 and 0 bits); kBadGroup outside the alphabet.
constexpr std::uint32_t kBadGroup = 1u << 24;
constexpr std::array<std::array<std::uint32_t, 256>, 4> kPlaced = [] {
  std::array<std::array<std::uint32_t, 256>, 4> table{};
  for (unsigned place = 0; place < 4; ++place) {
    for (unsigned c = 0; c < 256; ++c) {
      table[place][c] =
          kSextets[c] == kInvalid ? kBadGroup : std::uint32_t{kSextets[c]} << (18 - 6 * place);
    }
  }
  return table;
}();

}  // namespace

void base64Encode(const std::uint8_t* bytes, std::size_t size, char* out) {
  const std::uint8_t* from = bytes;
  const std::uint8_t* const whole = from + size / 3 * 3;
  for (; from != whole; from += 3, out += 4) {
    const std::uint32_t group =
        (std::uint32_t{from[0]} << 16) | (std::uint32_t{from[1]} << 8) | from[2];
    const std::uint16_t first = kPairs[group >> 12];
    const std::uint16_t second = kPairs[group & 4095];
    std::memcpy(out, &first, 2);
    std::memcpy(out + 2, &second, 2);
  }
  const std::size_t rest = size % 3;
  if (rest > 0) {
    std::uint32_t group = std::uint32_t{from[0]} << 16;
    if (rest == 2) group |= std::uint32_t{from[1]} << 8;
    out[0] = kAlphabet[(group >> 18) & 63];
    out[1] = kAlphabet[(group >> 12) & 63];
    out[2] = rest == 2 ? kAlphabet[(group >> 6) & 63] : '=';
    out[3] = '=';
  }
}

void base64Decode(std::string_view text, std::vector<std::uint8_t>& bytes) {
  // Room for the whole text; cut to what was decoded at the end. Text that
  // the encoder made leaves at most two bytes unused.
  bytes.resize(text.size() / 4 * 3 + 2);
  std::uint8_t* to = bytes.data();
  const auto* from = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = from + text.size();
  for (; end - from >= 4; from += 4, to += 3) {
    const std::uint32_t group =
        kPlaced[0][from[0]] | kPlaced[1][from[1]] | kPlaced[2][from[2]] | kPlaced[3][from[3]];
    if ((group & kBadGroup) != 0) break;
    to[0] = static_cast<std::uint8_t>(group >> 16);
    to[1] = static_cast<std::uint8_t>(group >> 8);
    to[2] = static_cast<std::uint8_t>(group);
  }
  // Fewer than four characters are left before the end or the first
  // character outside the alphabet.
  std::uint32_t group = 0;
  std::size_t left = 0;
  for (; from != end && kSextets[*from] != kInvalid; ++from, ++left)
    group = (group << 6) | kSextets[*from];
  if (left == 2) {
    *to++ = static_cast<std::uint8_t>(group >> 4);
  } else if (left == 3) {
    *to++ = static_cast<std::uint8_t>(group >> 10);
    *to++ = static_cast<std::uint8_t>(group >> 2);
  }
  bytes.resize(static_cast<std::size_t>(to - bytes.data()));
}

}  // namespace JsonEncoding
