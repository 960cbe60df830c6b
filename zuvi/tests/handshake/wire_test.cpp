// The handshake and one binary call spoken from a raw socket to a listening
// core, without the library on the client side: every reply is checked
// byte for byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/smartptr.h"
#include "netfixture.h"
#include "testing/rawsocket.h"
#include "zuvi/config.h"
#include "zuvi/connectionservice.h"
#include "zuvi/core.h"

namespace {

using kobtest::RawSocket;

// CRC-16/ARC: polynomial 0x8005 reflected (0xA001), initial value 0.
std::uint16_t crc16arc(const std::string& bytes) {
  std::uint16_t crc = 0;
  for (unsigned char byte : bytes) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
  }
  return crc;
}

std::string littleEndian(std::uint32_t value, int size) {
  std::string bytes;
  for (int i = 0; i < size; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
  return bytes;
}

// A binary packet: total length, version 0.1, the header's CRC, the body.
std::string binaryPacket(const std::string& body) {
  std::string header =
      littleEndian(static_cast<std::uint32_t>(8 + body.size()), 4) + '\x00' + '\x01';
  return header + littleEndian(crc16arc(header), 2) + body;
}

class WireHandshake : public ::testing::Test {
 protected:
  WireHandshake() {
    Common::SmartPtr<ZUVI::IConfig> config(ZUVI::ICore::standardConfig());
    core = ZUVI::ICore::createInstance(nullptr, config);
    ZUVI::IConnectionService* service = core->startListenService("tcp://127.0.0.1:0", nullptr);
    const std::string uri = service->getLocalURI();
    port = std::stoi(uri.substr(uri.rfind(':') + 1));
  }
  ~WireHandshake() override { core->shutdown(false); }

  Common::SmartPtr<ZUVI::ICore> core;
  int port = 0;
};

TEST_F(WireHandshake, TheResultIsFollowedByABinaryCallAndItsReply) {
  RawSocket peer = RawSocket::connectTo(port);
  const std::string request =
      R"({"request":{"encoding":["binary","json"],"resource":""},"zuvi":"1.5"})";
  ASSERT_EQ(request.size(), 69u);
  EXPECT_TRUE(peer.send(request));
  const std::string result = R"({"result":{"encoding":"binary"},"zuvi":"1.5"})";
  ASSERT_EQ(peer.receive(result.size()), result);

  // heartbeat (method 0) of the object store (object -1) with request id 2:
  // 'I', object id, method id, completion-handler id.
  const std::string invoke = binaryPacket(std::string("I") + littleEndian(0xFFFFFFFFu, 4) +
                                          littleEndian(0, 4) + littleEndian(2, 4));
  // The helper against the documented header of a 25-byte packet.
  ASSERT_EQ(binaryPacket(std::string(17, 'x')).substr(0, 8),
            std::string("\x19\x00\x00\x00\x00\x01\xC3\xC9", 8));
  EXPECT_TRUE(peer.send(invoke));
  // The result reply: 'R' and the completion-handler id, nothing else.
  const std::string reply = binaryPacket(std::string("R") + littleEndian(2, 4));
  EXPECT_EQ(peer.receive(reply.size()), reply);
}

TEST_F(WireHandshake, EachAnswerOfTheDefaultResolutionIsWrittenByteForByte) {
  struct Case {
    std::string request;
    std::string answer;
  };
  const Case cases[] = {
      {R"({"request":{"encoding":["json","binary"],"resource":""},"zuvi":"1.5"})",
       R"({"result":{"encoding":"json"},"zuvi":"1.5"})"},
      {R"({"request":{"encoding":["xml"],"resource":""},"zuvi":"1.5"})",
       R"({"error":{"code":-9,"message":"none of the encodings are allowed/available"},"zuvi":"1.5"})"},
      {R"({"request":{"encoding":["binary"],"resource":"/"},"zuvi":"1.5"})",
       R"({"error":{"code":404,"message":"resource '/' not found or accessible"},"zuvi":"1.5"})"},
      {R"({"provide":{"encoding":["binary"],"redirect":[],"service":"no-such-cookie"},"zuvi":"1.5"})",
       R"({"error":{"code":-1,"message":"cookie not found in map"},"zuvi":"1.5"})"},
  };
  for (const Case& c : cases) {
    RawSocket peer = RawSocket::connectTo(port);
    EXPECT_TRUE(peer.send(c.request));
    EXPECT_EQ(peer.receive(c.answer.size()), c.answer) << c.request;
  }
}

}  // namespace
