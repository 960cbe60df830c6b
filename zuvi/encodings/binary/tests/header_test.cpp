// The packet header: CRC-16/ARC, the bytes written and the checks made on a
// received header.
#include <gtest/gtest.h>

#include <string>

#include "binenc/exception.h"
#include "binenc/header.h"
#include "bytestreams.h"

namespace {

using zuvitest::Bytes;
using zuvitest::hex;
using zuvitest::toHex;

// 0xBB3D is the standard check value of CRC-16/ARC for "123456789". An empty input gives 0.
TEST(BinencHeader, Crc16ArcCheckValue) {
  const std::string text = "123456789";
  EXPECT_EQ(
      BinaryEncoding::crc16Arc(reinterpret_cast<const unsigned char*>(text.data()), text.size()),
      0xBB3D);
  EXPECT_EQ(BinaryEncoding::crc16Arc(nullptr, 0), 0);
}

// The header has a 4-byte little-endian total length, the version bytes 00 01, then the CRC of
// those six bytes, low byte first. A total of 25 is written as 19.
TEST(BinencHeader, WrittenBytes) {
  Bytes header(8);
  BinaryEncoding::writeHeader(header.data(), 25);
  EXPECT_EQ(toHex(header), "19 00 00 00 00 01 C3 C9");
  BinaryEncoding::writeHeader(header.data(), 17);  // a body of 9 bytes
  EXPECT_EQ(toHex(Bytes(header.begin(), header.begin() + 6)), "11 00 00 00 00 01");
  EXPECT_EQ(header[6] | header[7] << 8, BinaryEncoding::crc16Arc(header.data(), 6));
  EXPECT_EQ(BinaryEncoding::checkHeader(header.data()), 17u);
}

// A header with bytes 0..5 as given and a correct CRC.
Bytes withCrc(Bytes first6) {
  // The CRC covers bytes 0 to 5 and is appended low byte first, as writeHeader stores it.
  const std::uint16_t crc = BinaryEncoding::crc16Arc(first6.data(), 6);
  first6.push_back(static_cast<unsigned char>(crc));
  first6.push_back(static_cast<unsigned char>(crc >> 8));
  return first6;
}

TEST(BinencHeader, RefusedHeaders) {
  Bytes badCrc = withCrc(hex("19 00 00 00 00 01"));
  // Flipping one bit of the CRC's high byte must make the check fail.
  badCrc[7] ^= 0x01;
  const struct {
    Bytes header;
    const char* message;
  } cases[] = {
      {badCrc, "packet-header CRC invalid"},
      {withCrc(hex("19 00 00 00 02 00")), "packet version mismatch, expected '0.1', but got '2.0'"},
      {withCrc(hex("19 00 00 00 00 02")), "packet version mismatch, expected '0.1', but got '0.2'"},
      {withCrc(hex("08 00 00 00 00 01")), "packet length 8 out of range"},
      {withCrc(hex("00 00 00 00 00 01")), "packet length 0 out of range"},
      {withCrc(hex("00 00 00 80 00 01")), "packet length 2147483648 out of range"},
      {withCrc(hex("FF FF FF FF 00 01")), "packet length 4294967295 out of range"},
  };
  for (const auto& c : cases) {
    try {
      BinaryEncoding::checkHeader(c.header.data());
      ADD_FAILURE() << "accepted " << toHex(c.header);
    } catch (const BinaryEncoding::InternalException& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  EXPECT_EQ(BinaryEncoding::checkHeader(withCrc(hex("09 00 00 00 00 01")).data()), 9u);
  // The largest accepted total is 0x7FFFFFFF; 2^31 and above are refused.
  EXPECT_EQ(BinaryEncoding::checkHeader(withCrc(hex("FF FF FF 7F 00 01")).data()), 0x7FFFFFFFu);
}

}  // namespace
