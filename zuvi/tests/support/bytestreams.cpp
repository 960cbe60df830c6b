// Bytes written as hex text.
#include "bytestreams.h"

#include <cstdio>
#include <sstream>

namespace zuvitest {

// Words are split on whitespace and each is parsed as base 16, so "0a" and "A" both give 10, and a
// word with no hex digits makes std::stoul throw.
Bytes hex(const std::string& text) {
  Bytes out;
  std::istringstream in(text);
  std::string word;
  while (in >> word) out.push_back(static_cast<unsigned char>(std::stoul(word, nullptr, 16)));
  return out;
}

std::string toHex(const Bytes& bytes) {
  std::string out;
  char piece[4];
  for (unsigned char b : bytes) {
    // Only the first byte goes without a leading space, so {25, 0, 10} becomes "19 00 0A". The
    // piece buffer holds a space, two digits and the terminator.
    std::snprintf(piece, sizeof piece, out.empty() ? "%02X" : " %02X", b);
    out += piece;
  }
  return out;
}

}  // namespace zuvitest
