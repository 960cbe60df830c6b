// Test support for the JSON encoding.
#include "jsonenctest.h"

#include <exception>

#include "jsonenc/packet.h"

namespace jsonenctest {

const char* const kOneField[] = {"f", ""};

Common::SmartPtr<JsonEncoding::PacketProtocol> protocol(const char* charSet) {
  return Common::SmartPtr<JsonEncoding::PacketProtocol>(
      new JsonEncoding::PacketProtocol(nullptr, charSet));
}

std::string sendText(const Insert& insert, const char* charSet) {
  ZUVI::IPacket* packet = protocol(charSet)->createOutPacket(nullptr);
  zuvitest::CollectingWriteStream stream;
  try {
    insert(packet->getPacketInserter());
    packet->commit(&stream);
  } catch (...) {
    packet->release();
    throw;
  }
  packet->release();
  return std::string(stream.bytes.begin(), stream.bytes.end());
}

ZUVI::IPacket* received(const std::string& text, const char* charSet) {
  auto* packet =
      new JsonEncoding::Packet(nullptr, nullptr, charSet, JsonEncoding::Packet::kReceive);
  packet->text() = text;
  return packet;
}

void receive(const std::string& text, const Extract& extract, const char* charSet) {
  ZUVI::IPacket* packet = received(text, charSet);
  try {
    extract(packet->getPacketExtractor());
  } catch (...) {
    packet->release();
    throw;
  }
  packet->release();
}

std::string extractError(const std::string& payload, const Extract& extract) {
  try {
    receive("{\"payload\":" + payload + "}", extract);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace jsonenctest
