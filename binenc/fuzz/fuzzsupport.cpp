// Shared pieces of the encodings' fuzz targets and seed writers.
#include "fuzzsupport.h"

#include <exception>
#include <fstream>

#include "binenctest.h"
#include "zuvi/packet.h"
#include "zuvi/packetprotocol.h"

namespace fuzzsupport {

void readPacket(ZUVI::IPacket& packet) {
  try {
    ZUVI::IPacketExtractor& extractor = packet.getPacketExtractor();
    // The header is read before the record, the order seedPacket writes them in.
    ZUVI::DispatchInfoHack header;
    ZUVI::readDispatchHeader(extractor, header);
    binenctest::EveryKind record;
    // Exceptions derived from std::exception are swallowed; any other kind leaves the function.
    record.load(extractor);
  } catch (const std::exception&) {
  }
}

Bytes seedPacket(ZUVI::IPacketProtocol& protocol, const ZUVI::DispatchInfoHack& header,
                 const binenctest::EveryKind& record) {
  ZUVI::IPacket* out = protocol.createOutPacket(nullptr);
  // Header first, then the record: readPacket depends on this order.
  ZUVI::writeDispatchHeader(out->getPacketInserter(), header);
  record.store(out->getPacketInserter());
  binenctest::CollectingWriteStream stream;
  // The committed bytes land in stream.bytes, which is what the seed returns.
  out->commit(&stream);
  out->release();
  return stream.bytes;
}

// The file holds the control byte, then the packet: a 10-byte packet with control 3 makes an
// 11-byte file; open or write failures are not reported.
void writeSeed(const std::string& path, unsigned char control, const Bytes& bytes) {
  std::ofstream file(path, std::ios::binary);
  file.put(static_cast<char>(control));
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace fuzzsupport
