// A peer that speaks to the library over a raw socket.
#include "rawpeer.h"

#include <cstdint>

#include "binenc/header.h"
#include "bytestreams.h"
#include "handshaketexts.h"
#include "zuvi/config.h"
#include "zuvi/core.h"
#include "zuvi/packet.h"
#include "zuvi/packetreceiver.h"

namespace zuviconntest {

namespace {

// Reads the active char set of a fresh standard config, so text in this wire's packets is encoded
// as a core with default settings would encode it.
std::string charSet() {
  Common::SmartPtr<ZUVI::IConfig> config(ZUVI::ICore::standardConfig());
  return config->getActiveCharSet();
}

}  // namespace

// One protocol serves every packet written and read through this wire.
BinaryWire::BinaryWire()
    : protocol(new BinaryEncoding::PacketProtocol(nullptr, 4096, charSet().c_str())) {}

std::string BinaryWire::packet(const ZUVI::DispatchInfoHack& header, const Writer& body) {
  return bytesOf([&](ZUVI::IPacketInserter& inserter) {
    ZUVI::writeDispatchHeader(inserter, header);
    if (body) body(inserter);
  });
}

// The body fills the out packet's inserter, and committing it writes the finished bytes, header
// included, to the collecting stream.
std::string BinaryWire::bytesOf(const Writer& body) {
  ZUVI::PacketPtr out = protocol->createOutPacket(nullptr);
  zuvitest::CollectingWriteStream stream;
  body(out->getPacketInserter());
  out->commit(&stream);
  return std::string(stream.bytes.begin(), stream.bytes.end());
}

bool BinaryWire::receive(kobtest::RawSocket& socket, ZUVI::DispatchInfoHack& header, int timeoutMs,
                         const Reader& body) {
  std::string bytes = socket.receive(BinaryEncoding::kHeaderSize, timeoutMs);
  if (bytes.size() != BinaryEncoding::kHeaderSize) return false;
  std::uint32_t length = 0;
  // The length is the first four bytes, least significant first: 10 00 00 00 gives 16.
  for (int i = 3; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(bytes[i]);
  // The length counts the header too, so only the rest is read here.
  bytes += socket.receive(length - BinaryEncoding::kHeaderSize, timeoutMs);
  if (bytes.size() != length) return false;
  // A fresh receiver cuts the complete bytes into one packet; false when it yields none.
  Common::SmartPtr<ZUVI::IPacketReceiver> receiver(protocol->createPacketReceiver(nullptr));
  zuvitest::ChunkedReadStream stream(zuvitest::Bytes(bytes.begin(), bytes.end()), 0);
  ZUVI::PacketPtr in;
  if (!receiver->receiveData(&stream, in)) return false;
  ZUVI::readDispatchHeader(in->getPacketExtractor(), header);
  if (body) body(in->getPacketExtractor());
  return true;
}

bool acceptBinaryHandshake(kobtest::RawSocket& socket, int timeoutMs) {
  // The request is one JSON object: read until its braces balance.
  int depth = 0;
  // `begun` keeps the loop running over bytes before the first brace, where depth is still 0.
  bool begun = false;
  while (!begun || depth > 0) {
    // One byte at a time, so nothing after the request is taken from the socket; an empty read
    // means time-out or close.
    const std::string c = socket.receive(1, timeoutMs);
    if (c.empty()) return false;
    if (c[0] == '{') ++depth, begun = true;
    if (c[0] == '}') --depth;
  }
  return socket.send(zuvitest::handshakeAccepted("binary"));
}

}  // namespace zuviconntest
