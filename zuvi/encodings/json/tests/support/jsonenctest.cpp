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
  ZUVI::PacketPtr packet = protocol(charSet)->createOutPacket(nullptr);
  zuvitest::CollectingWriteStream stream;
  // The inserter fills the packet before commit writes its text into the collecting stream; the
  // bytes are then copied out as a string.
  insert(packet->getPacketInserter());
  packet->commit(&stream);
  return std::string(stream.bytes.begin(), stream.bytes.end());
}

JsonEncoding::PacketPtr received(const std::string& text, const char* charSet) {
  JsonEncoding::PacketPtr packet(
      new JsonEncoding::Packet(nullptr, nullptr, charSet, JsonEncoding::Packet::kReceive));
  // The text is set directly on a packet made in receive mode, so extraction reads it without any
  // socket or connection.
  packet->text() = text;
  return packet;
}

void receive(const std::string& text, const Extract& extract, const char* charSet) {
  extract(received(text, charSet)->getPacketExtractor());
}

std::string extractError(const std::string& payload, const Extract& extract) {
  try {
    // The payload is wrapped as the packet's only member: payload "1" gives {"payload":1},
    // received as UTF-8.
    receive("{\"payload\":" + payload + "}", extract);
  } catch (const std::exception& e) {
    return e.what();
  }
  // Reached only when extract returns normally; exceptions not derived from std::exception are not
  // caught and pass to the caller.
  return "";
}

}  // namespace jsonenctest
