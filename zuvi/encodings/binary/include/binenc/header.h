// The eight-byte header in front of every binary packet, all fields
// little-endian:
//   0..3  total length of the packet in bytes, header included
//   4     major version (0)      5  minor version (1)
//   6..7  CRC-16/ARC of bytes 0..5
// Packets follow one another on a connection with nothing in between.
#ifndef BINENC_HEADER_H_
#define BINENC_HEADER_H_

#include <cstddef>
#include <cstdint>

#include "zuvi/export.h"

namespace BinaryEncoding {

inline constexpr std::size_t kHeaderSize = 8;
inline constexpr unsigned char kMajorVersion = 0;
inline constexpr unsigned char kMinorVersion = 1;
// The smallest packet a receiver accepts: a header and one body byte.
inline constexpr std::uint32_t kMinPacketLength = kHeaderSize + 1;
// The largest the format allows: the receiver counts the body bytes still
// due as a signed 32-bit number.
inline constexpr std::uint32_t kMaxPacketLength = 0x7FFFFFFF;
// The largest a protocol accepts unless configured otherwise
// (BinaryMaxPacketSize): 64 MiB.
inline constexpr std::uint32_t kDefaultMaxPacketLength = 64u << 20;

// `configured` as a packet length limit: kMaxPacketLength for 0 or less,
// at least kMinPacketLength.
ZUVI_EXPORT std::uint32_t packetLengthLimit(long long configured);

// CRC-16/ARC: polynomial 0x8005 reflected, initial value 0, no final XOR.
ZUVI_EXPORT std::uint16_t crc16Arc(const unsigned char* data, std::size_t size);

// Fills `header` for a packet of `totalLength` bytes.
ZUVI_EXPORT void writeHeader(unsigned char* header, std::uint32_t totalLength);

// Checks a received header: its CRC, its version and its total length
// (kMinPacketLength to maxLength). Throws InternalException
// "packet-header CRC invalid", "packet version mismatch, expected '0.1', but
// got 'M.m'" or "packet length N out of range"; returns the total length.
ZUVI_EXPORT std::uint32_t checkHeader(const unsigned char* header,
                                      std::uint32_t maxLength = kMaxPacketLength);

}  // namespace BinaryEncoding

#endif  // BINENC_HEADER_H_
