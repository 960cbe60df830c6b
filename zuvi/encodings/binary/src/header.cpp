// The binary packet header: CRC-16/ARC, building and checking.
#include "binenc/header.h"

#include <algorithm>
#include <string>

#include "binenc/exception.h"
#include "core/encodings.h"

namespace BinaryEncoding {

namespace {

// Table of the reflected polynomial 0xA001 (0x8005 bit-reversed).
struct CrcTable {
  std::uint16_t entries[256];
  // The table is built at compile time: entry i is the byte i shifted through eight rounds of the
  // reflected polynomial.
  constexpr CrcTable() : entries() {
    for (unsigned i = 0; i < 256; ++i) {
      std::uint16_t crc = static_cast<std::uint16_t>(i);
      for (int bit = 0; bit < 8; ++bit) {
        crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001)
                        : static_cast<std::uint16_t>(crc >> 1);
      }
      entries[i] = crc;
    }
  }
};
constexpr CrcTable kCrcTable;

std::uint32_t readLe32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

// Each data byte is XORed with the CRC's low byte to pick a table entry, which is XORed with the
// CRC shifted right by eight. The CRC starts at 0 and gets no final XOR, so it is 0 for empty
// input.
std::uint16_t crc16Arc(const unsigned char* data, std::size_t size) {
  std::uint16_t crc = 0;
  for (std::size_t i = 0; i < size; ++i) {
    crc = static_cast<std::uint16_t>((crc >> 8) ^ kCrcTable.entries[(crc ^ data[i]) & 0xFF]);
  }
  return crc;
}

void writeHeader(unsigned char* header, std::uint32_t totalLength) {
  for (int i = 0; i < 4; ++i) header[i] = static_cast<unsigned char>(totalLength >> (8 * i));
  header[4] = kMajorVersion;
  header[5] = kMinorVersion;
  const std::uint16_t crc = crc16Arc(header, 6);
  header[6] = static_cast<unsigned char>(crc);
  header[7] = static_cast<unsigned char>(crc >> 8);
}

// Examples: 0 or below gives kMaxPacketLength, and so does anything above it. A value of 5 is
// raised to 9, and 1000 stays 1000.
std::uint32_t packetLengthLimit(long long configured) {
  if (configured <= 0 || configured > kMaxPacketLength) return kMaxPacketLength;
  return std::max<std::uint32_t>(kMinPacketLength, static_cast<std::uint32_t>(configured));
}

// The CRC is checked first, so the version and length are only read from a header whose checksum
// matches.
std::uint32_t checkHeader(const unsigned char* header, std::uint32_t maxLength) {
  const std::uint16_t crc = static_cast<std::uint16_t>(header[6] | header[7] << 8);
  if (crc16Arc(header, 6) != crc) throw InternalException("packet-header CRC invalid");
  if (header[4] != kMajorVersion || header[5] != kMinorVersion) {
    const std::string message = "packet version mismatch, expected '" +
                                std::to_string(kMajorVersion) + "." +
                                std::to_string(kMinorVersion) + "', but got '" +
                                std::to_string(header[4]) + "." + std::to_string(header[5]) + "'";
    throw InternalException(message.c_str());
  }
  const std::uint32_t length = readLe32(header);
  // The min keeps a caller's larger maxLength from admitting lengths beyond kMaxPacketLength.
  if (length < kMinPacketLength || length > std::min(maxLength, kMaxPacketLength)) {
    const std::string message = "packet length " + std::to_string(length) + " out of range";
    throw InternalException(message.c_str());
  }
  return length;
}

}  // namespace BinaryEncoding

namespace ZUVI {

// Checks only the version and the CRC, not the length, and never throws. Input shorter than eight
// bytes gives false.
bool startsWithBinaryHeader(const char* bytes, std::size_t size) {
  using namespace BinaryEncoding;
  if (size < kHeaderSize) return false;
  const auto* header = reinterpret_cast<const unsigned char*>(bytes);
  const std::uint16_t sum = static_cast<std::uint16_t>(header[6] | (header[7] << 8));
  return header[4] == kMajorVersion && header[5] == kMinorVersion && crc16Arc(header, 6) == sum;
}

}  // namespace ZUVI
