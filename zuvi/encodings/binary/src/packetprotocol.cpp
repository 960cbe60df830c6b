// BinaryEncoding::PacketProtocol: packets, receivers and stored records of
// the binary encoding.
#include "binenc/packetprotocol.h"

#include <log4cxx/logger.h>

#include "binenc/packet.h"
#include "binenc/packetreceiver.h"
#include "core/encodings.h"
#include "zuvi/exception.h"

namespace BinaryEncoding {

namespace {

// Creates binary-encoding packets and receivers that share one buffer pool, character set and
// packet length limit. It also turns a single record into bytes and back without a connection.
// storeRecord fills an outgoing packet through its inserter and commits its bytes to the caller's
// vector. loadRecord has an incoming packet borrow the caller's bytes and reads the record through
// its extractor. Both reject a null record with InvalidUseException before any packet is made.
const log4cxx::LoggerPtr& logger() {
  static const log4cxx::LoggerPtr instance =
      log4cxx::Logger::getLogger("ZUVI.BinaryEncoding.PacketProtocol");
  return instance;
}

// Builds the message from the operation name so that the error names the entry point that was
// misused.
void requireRecord(const void* record, const char* operation) {
  if (record == nullptr) {
    const std::string message = std::string("BinaryEncoding::PacketProtocol::") + operation +
                                ": argument 'record' should not be null";
    throw ZUVI::InvalidUseException(message.c_str(), true);
  }
}

}  // namespace

// A null character set is kept as an empty string, and the pool is shared by every packet and
// receiver made here.
PacketProtocol::PacketProtocol(ZUVI::ICore* core, int bufferSize, const char* charSet,
                               long long maxPacketSize)
    : core_(core),
      pool_(new ByteBufferPool(bufferSize)),
      charSet_(charSet != nullptr ? charSet : ""),
      maxPacketLength_(packetLengthLimit(maxPacketSize)) {}

PacketProtocol::~PacketProtocol() = default;

const char* PacketProtocol::getName() { return "binary"; }

ZUVI::PacketPtr PacketProtocol::createOutPacket(ZUVI::IConnection* connection) {
  LOG4CXX_TRACE(logger(), "createOutPacket");
  return ZUVI::PacketPtr(
      new Packet(core_, connection, charSet_.c_str(), pool_, Packet::kOutgoing, maxPacketLength_));
}

ZUVI::IPacketReceiver* PacketProtocol::createPacketReceiver(ZUVI::IConnection* connection) {
  LOG4CXX_TRACE(logger(), "createPacketReceiver");
  return new PacketReceiver(core_, connection, pool_, charSet_.c_str(), maxPacketLength_);
}

void PacketProtocol::storeRecord(const ZUVI::IRecord* record, std::vector<unsigned char>& out) {
  LOG4CXX_TRACE(logger(), "storeRecord");
  requireRecord(record, "storeRecord");
  // This packet has no core, no connection and no length limit argument; it only collects the
  // record's bytes.
  const PacketPtr packet(new Packet(nullptr, nullptr, charSet_.c_str(), pool_, Packet::kOutgoing));
  record->store(packet->getPacketInserter());
  packet->commitTo(out);
}

void PacketProtocol::loadRecord(ZUVI::IRecord* record, const std::vector<unsigned char>& in) {
  LOG4CXX_TRACE(logger(), "loadRecord");
  requireRecord(record, "loadRecord");
  const PacketPtr packet(new Packet(nullptr, nullptr, charSet_.c_str(), pool_, Packet::kIncoming));
  // The guard is created before the packet borrows in's bytes, and the record is loaded while both
  // are still in scope.
  const BorrowedBody borrowed(*packet);
  packet->borrowBody(in.data(), in.size());
  record->load(packet->getPacketExtractor());
}

}  // namespace BinaryEncoding

namespace ZUVI {

IPacketProtocol* createBinaryPacketProtocol(ICore* core, int bufferSize, const char* charSet,
                                            int maxPacketSize) {
  // The int limit widens to the constructor's long long parameter.
  return new BinaryEncoding::PacketProtocol(core, bufferSize, charSet, maxPacketSize);
}

}  // namespace ZUVI
