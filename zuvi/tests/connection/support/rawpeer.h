// A peer that speaks to the library over a raw socket: the passive side of
// the handshake, and binary packets written and read without a connection.
// Packets are filled through the binary encoding's own inserter and
// committed to bytes, and received bytes are cut into packets by its own
// receiver, so the test decides every header field, also the ones the
// library never sends.
#ifndef ZUVI_TESTS_CONNECTION_SUPPORT_RAWPEER_H_
#define ZUVI_TESTS_CONNECTION_SUPPORT_RAWPEER_H_

#include <functional>
#include <string>

#include "binenc/packetprotocol.h"
#include "common/smartptr.h"
#include "dispatchheaders.h"
#include "testing/rawsocket.h"
#include "zuvi/dispatchinfo.h"
#include "zuvi/packetextractor.h"
#include "zuvi/packetinserter.h"

namespace zuviconntest {

class BinaryWire {
 public:
  using Writer = std::function<void(ZUVI::IPacketInserter&)>;
  using Reader = std::function<void(ZUVI::IPacketExtractor&)>;

  BinaryWire();

  // The bytes of one packet: `header`, then what `body` writes.
  std::string packet(const ZUVI::DispatchInfoHack& header, const Writer& body = nullptr);
  // The bytes of one packet that holds only what `body` writes.
  std::string bytesOf(const Writer& body);
  // Reads the next packet from `socket` within `timeoutMs`: its header into
  // `header`, the rest through `body`. False when none came.
  bool receive(kobtest::RawSocket& socket, ZUVI::DispatchInfoHack& header, int timeoutMs,
               const Reader& body = nullptr);

 private:
  Common::SmartPtr<BinaryEncoding::PacketProtocol> protocol;
};

// Answers the handshake that a library client opens on `socket` by
// accepting the binary encoding; false when no request came.
bool acceptBinaryHandshake(kobtest::RawSocket& socket, int timeoutMs);

}  // namespace zuviconntest

#endif  // ZUVI_TESTS_CONNECTION_SUPPORT_RAWPEER_H_
