// JsonEncoding::PacketProtocol: packets, receivers and stored records of the
// JSON encoding.
#include "jsonenc/packetprotocol.h"

#include <string>

#include <log4cxx/logger.h>

#include "core/encodings.h"
#include "json/reader.h"
#include "json/styledwriter.h"
#include "jsonenc/exception.h"
#include "jsonenc/packet.h"
#include "jsonenc/packetcursors.h"
#include "jsonenc/packetreceiver.h"
#include "zuvi/exception.h"

namespace JsonEncoding {

namespace {

// One logger serves the file, looked up once on first use through the function-local static.
const log4cxx::LoggerPtr& logger() {
  static const log4cxx::LoggerPtr instance = log4cxx::Logger::getLogger("ZUVI.Json.PacketProtocol");
  return instance;
}

// Both record operations refuse a null record with an InvalidUseException that names the
// operation, e.g. "JsonEncoding::PacketProtocol::storeRecord: argument 'record' should not be
// null".
void requireRecord(const void* record, const char* operation) {
  if (record == nullptr) {
    const std::string message = std::string("JsonEncoding::PacketProtocol::") + operation +
                                ": argument 'record' should not be null";
    throw ZUVI::InvalidUseException(message.c_str(), true);
  }
}

}  // namespace

// A null charSet is kept as an empty name. The message length limit is derived once here from
// maxPacketSize and passed to every packet and receiver this protocol creates.
PacketProtocol::PacketProtocol(ZUVI::ICore* core, const char* charSet, long long maxPacketSize)
    : core_(core),
      charSet_(charSet != nullptr ? charSet : ""),
      maxMessageLength_(PacketReceiver::messageLengthLimit(maxPacketSize)) {}

PacketProtocol::~PacketProtocol() = default;

const char* PacketProtocol::getName() { return "json"; }

ZUVI::PacketPtr PacketProtocol::createOutPacket(ZUVI::IConnection* connection) {
  LOG4CXX_TRACE(logger(), "createOutPacket");
  return ZUVI::PacketPtr(
      new Packet(core_, connection, charSet_.c_str(), Packet::kSend, maxMessageLength_));
}

ZUVI::IPacketReceiver* PacketProtocol::createPacketReceiver(ZUVI::IConnection* connection) {
  LOG4CXX_TRACE(logger(), "createPacketReceiver");
  return new PacketReceiver(core_, connection, charSet_.c_str(), maxMessageLength_);
}

void PacketProtocol::storeRecord(const ZUVI::IRecord* record, std::vector<unsigned char>& out) {
  LOG4CXX_TRACE(logger(), "storeRecord");
  requireRecord(record, "storeRecord");
  // A stored record needs no packet, so the inserter gets none. Its current value is the root
  // itself, so the record's fields become top-level members, without the "payload" object that
  // packet texts in the tests carry.
  PacketInserter inserter(nullptr);
  inserter.openConverters(charSet_);
  Json::Value root;
  inserter.setCurrent(&root);
  record->store(inserter);
  const std::string text = Json::StyledWriter().write(root);
  // The text goes in front of out, ahead of any bytes it already holds.
  out.insert(out.begin(), text.begin(), text.end());
}

void PacketProtocol::loadRecord(ZUVI::IRecord* record, const std::vector<unsigned char>& in) {
  LOG4CXX_TRACE(logger(), "loadRecord");
  requireRecord(record, "loadRecord");
  Json::Value root;
  Json::Reader reader;
  // The bytes are parsed as a pointer range, so they need no terminating NUL; text that fails to
  // parse becomes an InternalException.
  const char* text = reinterpret_cast<const char*>(in.data());
  if (!reader.parse(text, text + in.size(), root, true))
    throw InternalException("json parse error");
  PacketExtractor extractor(nullptr);
  extractor.openConverters(charSet_);
  extractor.setCurrent(&root);
  record->load(extractor);
}

}  // namespace JsonEncoding

namespace ZUVI {

// The int limit is widened to the constructor's long long.
IPacketProtocol* createJsonPacketProtocol(ICore* core, const char* charSet, int maxPacketSize) {
  return new JsonEncoding::PacketProtocol(core, charSet, maxPacketSize);
}

}  // namespace ZUVI
