// Shared pieces of the encodings' fuzz targets and seed writers.
#include "fuzzseeds.h"

#include <exception>
#include <fstream>

#include "bytestreams.h"
#include "everykind.h"
#include "zuvi/packet.h"
#include "zuvi/packetprotocol.h"

namespace zuvitest {

// Reads in the same order seedPacket writes: the dispatch header, then the record. Any
// std::exception ends reading quietly, so the fuzz target only sees crashes and throws that do not
// derive from std::exception.
void readPacket(ZUVI::IPacket& packet) {
  try {
    ZUVI::IPacketExtractor& extractor = packet.getPacketExtractor();
    ZUVI::DispatchInfoHack header;
    ZUVI::readDispatchHeader(extractor, header);
    EveryKind record;
    record.load(extractor);
  } catch (const std::exception&) {
  }
}

Bytes seedPacket(ZUVI::IPacketProtocol& protocol, const ZUVI::DispatchInfoHack& header,
                 const EveryKind& record) {
  ZUVI::PacketPtr out = protocol.createOutPacket(nullptr);
  ZUVI::writeDispatchHeader(out->getPacketInserter(), header);
  record.store(out->getPacketInserter());
  CollectingWriteStream stream;
  // The stream takes every byte in one call because its chunk is 0, so stream.bytes ends up
  // holding the packet as written.
  out->commit(&stream);
  return stream.bytes;
}

void writeSeed(const std::string& path, unsigned char control, const Bytes& bytes) {
  std::ofstream file(path, std::ios::binary);
  // The control byte comes first, as the fuzz target reads it. The file is opened in binary mode,
  // so the bytes are written unchanged.
  file.put(static_cast<char>(control));
  file.write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

}  // namespace zuvitest
