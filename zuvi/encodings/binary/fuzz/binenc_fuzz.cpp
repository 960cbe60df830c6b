// libFuzzer target: the input (see fuzzinput.h) is cut into packets by a
// binary packet receiver, each complete packet is read as a call header
// followed by a record of every kind, and the same bytes are loaded as a
// stored record. Malformed input must end in an exception, never in a crash,
// a leak or a sanitizer report.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <vector>

#include "binenc/packetprotocol.h"
#include "bytestreams.h"
#include "common/smartptr.h"
#include "everykind.h"
#include "fuzzinput.h"
#include "fuzzseeds.h"
#include "zuvi/packet.h"
#include "zuvi/packetreceiver.h"

namespace {

BinaryEncoding::PacketProtocol& protocolFor(unsigned char control) {
  static Common::SmartPtr<BinaryEncoding::PacketProtocol> small(
      new BinaryEncoding::PacketProtocol(nullptr, binencfuzz::kSmallBuffers, "UTF-8"));
  static Common::SmartPtr<BinaryEncoding::PacketProtocol> large(
      new BinaryEncoding::PacketProtocol(nullptr, binencfuzz::kDefaultBuffers, "UTF-8"));
  return binencfuzz::bufferSize(control) == binencfuzz::kSmallBuffers ? *small : *large;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned char control = data[0];
  const std::vector<unsigned char> bytes(data + 1, data + size);
  BinaryEncoding::PacketProtocol& protocol = protocolFor(control);

  try {
    zuvitest::EveryKind record;
    protocol.loadRecord(&record, bytes);
  } catch (const std::exception&) {
  }

  Common::SmartPtr<ZUVI::IPacketReceiver> receiver(protocol.createPacketReceiver(nullptr));
  zuvitest::ChunkedReadStream stream(bytes, binencfuzz::chunkSize(control));
  ZUVI::PacketPtr slot;
  try {
    while (!stream.exhausted()) {
      if (receiver->receiveData(&stream, slot)) {
        zuvitest::readPacket(*slot);
        slot = nullptr;
      }
    }
  } catch (const std::exception&) {
    // A bad header: the connection would be closed here.
  }
  return 0;
}
