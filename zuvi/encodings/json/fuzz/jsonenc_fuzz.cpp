// libFuzzer target: the first input byte gives the chunk size in which the
// receiver is fed (low four bits, 0: everything at once); the rest is a byte
// stream of JSON packets, each read as a call header followed by a record of
// every kind, and also the text of a stored record. Malformed input must end
// in an exception, never in a crash, a leak or a sanitizer report.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <vector>

#include "bytestreams.h"
#include "common/smartptr.h"
#include "everykind.h"
#include "fuzzseeds.h"
#include "jsonenc/packetprotocol.h"
#include "zuvi/packet.h"
#include "zuvi/packetreceiver.h"

namespace {

JsonEncoding::PacketProtocol& protocol() {
  static Common::SmartPtr<JsonEncoding::PacketProtocol> instance(
      new JsonEncoding::PacketProtocol(nullptr, "UTF-8"));
  return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = data[0] & 0x0F;
  const std::vector<unsigned char> bytes(data + 1, data + size);

  try {
    zuvitest::EveryKind record;
    protocol().loadRecord(&record, bytes);
  } catch (const std::exception&) {
  }

  Common::SmartPtr<ZUVI::IPacketReceiver> receiver(protocol().createPacketReceiver(nullptr));
  zuvitest::ChunkedReadStream stream(bytes, chunk);
  ZUVI::PacketPtr slot;
  try {
    while (!stream.exhausted()) {
      bool complete = receiver->receiveData(&stream, slot);
      while (complete) {
        zuvitest::readPacket(*slot);
        slot = nullptr;
        complete = receiver->receiveNextPacket(slot);
      }
    }
  } catch (const std::exception&) {
    // A message beyond the bound: the connection would be closed here.
  }
  return 0;
}
