// Base64 encoding and decoding of byte vectors.
#include "base64.h"

namespace JsonEncoding {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The six-bit value of a character, -1 outside the alphabet.
int sextet(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string base64Encode(const std::vector<std::uint8_t>& bytes) {
  // Output length is rounded up to whole four-character groups and prefilled with '=', so the
  // tail's padding needs no extra step; e.g. 5 bytes give (5 + 2) / 3 * 4 = 8 characters.
  std::string out((bytes.size() + 2) / 3 * 4, '=');
  char* to = out.data();
  const std::uint8_t* from = bytes.data();
  // whole marks the end of the complete three-byte groups; the loop handles only these and leaves
  // from at the zero to two leftover bytes.
  const std::uint8_t* const whole = from + bytes.size() / 3 * 3;
  for (; from != whole; from += 3, to += 4) {
    const std::uint32_t group = (std::uint32_t{from[0]} << 16) | (std::uint32_t{from[1]} << 8) | from[2];
    to[0] = kAlphabet[(group >> 18) & 63];
    to[1] = kAlphabet[(group >> 12) & 63];
    to[2] = kAlphabet[(group >> 6) & 63];
    to[3] = kAlphabet[group & 63];
  }
  const std::size_t rest = bytes.size() % 3;
  if (rest > 0) {  // padded with the '=' already in place
    // Missing low bytes count as zero: one leftover byte writes two characters and keeps two '=',
    // two leftover bytes write three characters and keep one '='.
    std::uint32_t group = std::uint32_t{from[0]} << 16;
    if (rest == 2) group |= std::uint32_t{from[1]} << 8;
    to[0] = kAlphabet[(group >> 18) & 63];
    to[1] = kAlphabet[(group >> 12) & 63];
    if (rest == 2) to[2] = kAlphabet[(group >> 6) & 63];
  }
  return out;
}

void base64Decode(std::string_view text, std::vector<std::uint8_t>& bytes) {
  // Characters up to the first '=' or character outside the alphabet.
  std::size_t valid = 0;
  while (valid < text.size() && sextet(static_cast<unsigned char>(text[valid])) >= 0) ++valid;
  const std::size_t groups = valid / 4;
  const std::size_t left = valid % 4;
  // Each full group of four characters gives three bytes, a leftover of two or three characters
  // gives one or two; e.g. 6 valid characters are 1 group plus 2 left, so 4 bytes.
  bytes.resize(groups * 3 + (left >= 2 ? left - 1 : 0));
  std::uint8_t* to = bytes.data();
  const char* from = text.data();
  for (std::size_t g = 0; g < groups; ++g, from += 4, to += 3) {
    // Every character here passed the scan above, so no sextet is -1.
    const std::uint32_t group = (static_cast<std::uint32_t>(sextet(from[0])) << 18) |
                                (static_cast<std::uint32_t>(sextet(from[1])) << 12) |
                                (static_cast<std::uint32_t>(sextet(from[2])) << 6) |
                                static_cast<std::uint32_t>(sextet(from[3]));
    to[0] = static_cast<std::uint8_t>(group >> 16);
    to[1] = static_cast<std::uint8_t>(group >> 8);
    to[2] = static_cast<std::uint8_t>(group);
  }
  if (left >= 2) {
    std::uint32_t group = 0;
    // Leftover sextets are packed high first: two characters make 12 bits whose top 8 are the byte
    // (>> 4), three make 18 bits giving bits 17..10 and 9..2 (>> 10, >> 2); the dropped low bits
    // are padding.
    for (std::size_t k = 0; k < left; ++k) group = (group << 6) | static_cast<std::uint32_t>(sextet(from[k]));
    if (left == 2) {
      to[0] = static_cast<std::uint8_t>(group >> 4);
    } else {
      to[0] = static_cast<std::uint8_t>(group >> 10);
      to[1] = static_cast<std::uint8_t>(group >> 2);
    }
  }
}

}  // namespace JsonEncoding
