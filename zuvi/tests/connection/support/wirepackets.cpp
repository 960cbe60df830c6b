// Packets made and read with the library's own encodings.
#include "wirepackets.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "binenc/header.h"
#include "binenc/packetprotocol.h"
#include "bytestreams.h"
#include "handshaketexts.h"
#include "testing/rawsocket.h"
#include "common/smartptr.h"
#include "jsonenc/packetprotocol.h"
#include "zuvi/packet.h"
#include "zuvi/packetextractor.h"
#include "zuvi/packetinserter.h"
#include "zuvi/packetreceiver.h"
#include "zuvicoretest/calculator.h"

namespace zuviconntest {

namespace {

// Each call makes a fresh protocol of the named encoding, so packets made or read here share no
// state; any other name throws std::invalid_argument.
Common::SmartPtr<ZUVI::IPacketProtocol> protocolOf(const std::string& encoding) {
  if (encoding == "binary") return new BinaryEncoding::PacketProtocol(nullptr, 16384, "UTF-8");
  if (encoding == "json") return new JsonEncoding::PacketProtocol(nullptr, "UTF-8");
  throw std::invalid_argument("no encoding " + encoding);
}

}  // namespace

std::string callPacket(const std::string& encoding, int objectId, int methodId,
                       const char* methodName, int requestId,
                       const std::function<void(ZUVI::IPacketInserter&)>& arguments) {
  Common::SmartPtr<ZUVI::IPacketProtocol> protocol = protocolOf(encoding);
  ZUVI::PacketPtr packet = protocol->createOutPacket(nullptr);
  ZUVI::DispatchInfoHack header;
  // Both the by-id and the by-name fields are filled, so the header holds what either type needs;
  // the packet's own usesMethodIds picks which type is written.
  const bool byId = packet->usesMethodIds();
  if (requestId == 0) {
    header.type = byId ? ZUVI::DispatchType::Notify : ZUVI::DispatchType::NotifyByName;
    header.notify.objectId = objectId;
    header.notify.methodId = methodId;
    header.notifySA.objectId = objectId;
    header.notifySA.methodName = methodName;
  } else {
    header.type = byId ? ZUVI::DispatchType::Invoke : ZUVI::DispatchType::InvokeByName;
    header.invoke.objectId = objectId;
    header.invoke.methodId = methodId;
    header.invoke.completionHandlerId = requestId;
    header.invokeSA.objectId = objectId;
    header.invokeSA.methodName = methodName;
    header.invokeSA.completionHandlerId = requestId;
  }
  zuvitest::CollectingWriteStream out;
  // The header and then the arguments go into the same inserter before commit writes the bytes.
  ZUVI::writeDispatchHeader(packet->getPacketInserter(), header);
  if (arguments) arguments(packet->getPacketInserter());
  packet->commit(&out);
  return std::string(out.bytes.begin(), out.bytes.end());
}

std::string sleepCall(const std::string& encoding, int objectId, int milliseconds, int requestId) {
  using Tables = zuvicoretest::CalculatorTables;
  return callPacket(encoding, objectId, Tables::sleepFor.methodId, Tables::sleepFor.methodName,
                    requestId, [&](ZUVI::IPacketInserter& arguments) {
                      // The argument is written as field 0 under sleepFor's argument names, pushed
                      // before and popped after.
                      arguments.pushFieldNames(Tables::sleepFor_arguments);
                      arguments.insertInt(0, milliseconds);
                      arguments.popFieldNames();
                    });
}

std::string padded(const std::string& encoding, const std::string& packet, std::size_t size) {
  if (encoding == "binary") {
    // Zeros go after the body and the header's length is rewritten to the new size: a 40-byte
    // packet padded to 100 gets 60 zero bytes and a header saying 100.
    std::string grown = packet;
    grown.resize(size, '\0');
    BinaryEncoding::writeHeader(reinterpret_cast<unsigned char*>(grown.data()),
                                static_cast<std::uint32_t>(size));
    return grown;
  }
  // {"payload":{...}}\n: the member goes in before the last two braces.
  const std::string head = packet.substr(0, packet.size() - 3) + ",\"pad\":\"";
  const std::string tail = "\"}}\n";
  // The head drops the packet's last three characters, the two braces and the newline; with a head
  // of 30 and the tail of 4, a size of 50 leaves 16 x's.
  if (size < head.size() + tail.size()) throw std::invalid_argument("padded: too small");
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

std::vector<ZUVI::DispatchInfoHack> readPackets(const std::string& encoding,
                                                const std::string& bytes) {
  Common::SmartPtr<ZUVI::IPacketProtocol> protocol = protocolOf(encoding);
  Common::SmartPtr<ZUVI::IPacketReceiver> receiver(protocol->createPacketReceiver(nullptr));
  zuvitest::ChunkedReadStream stream(zuvitest::Bytes(bytes.begin(), bytes.end()), 0);
  std::vector<ZUVI::DispatchInfoHack> headers;
  ZUVI::PacketPtr slot;
  auto take = [&] {
    const ZUVI::PacketPtr packet = std::move(slot);
    ZUVI::DispatchInfoHack header;
    ZUVI::readDispatchHeader(packet->getPacketExtractor(), header);
    headers.push_back(header);
  };
  // Passes go on until one consumes no byte; `before` starts at the largest size_t so the first
  // pass always runs. receiveData yields one packet, and receiveNextPacket yields any others
  // already taken in.
  for (std::size_t before = ~std::size_t(0); stream.consumed() != before;) {
    before = stream.consumed();
    if (!receiver->receiveData(&stream, slot)) continue;
    take();
    while (receiver->receiveNextPacket(slot)) take();
  }
  return headers;
}

std::optional<ZUVI::DispatchInfoHack> awaitLargeAnswer(kobtest::RawSocket& peer,
                                                       const std::string& encoding,
                                                       std::size_t expected, int ms) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point until = Clock::now() + std::chrono::milliseconds(ms);
  auto left = [&] {
    const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    // At least 1 ms, so a receive never gets a zero or negative wait; 0.4 ms left rounds to 0 and
    // becomes 1.
    return int(std::max<long>(1, rest.count()));
  };
  // What comes is read in pieces and dropped but for its first bytes.
  std::string head;
  std::size_t total = 0;
  auto take = [&](const std::string& piece) {
    total += piece.size();
    // Only the first 4096 bytes are kept, while total counts every byte that came.
    if (head.size() < 4096) head += piece.substr(0, 4096 - head.size());
  };
  bool complete = false;
  if (encoding == "binary") {
    take(peer.receive(8, left()));
    if (head.size() < 8) return std::nullopt;
    // The first 8 bytes give the packet's full length, checked against a limit of ~0u; the rest is
    // read in pieces of at most 1 MiB.
    const std::size_t length =
        BinaryEncoding::checkHeader(reinterpret_cast<const unsigned char*>(head.data()), ~0u);
    while (total < length && Clock::now() < until && !peer.closedByPeer()) {
      take(peer.receive(std::min<std::size_t>(length - total, 1 << 20), left()));
    }
    complete = total == length;
  } else {
    // A JSON packet is one line: read up to its end.
    while (!complete && Clock::now() < until && !peer.closedByPeer()) {
      // Pieces of up to 64 KiB with 50 ms waits; the answer is complete once a piece ends with the
      // line's newline.
      const std::string piece = peer.receive(64 << 10, 50);
      take(piece);
      complete = !piece.empty() && piece.back() == '\n';
    }
  }
  if (!complete) return std::nullopt;
  // An answer this large counts as a Result without being parsed; only a smaller one is read for
  // its header.
  if (total >= expected) {
    ZUVI::DispatchInfoHack result;
    result.type = ZUVI::DispatchType::Result;
    return result;
  }
  const std::vector<ZUVI::DispatchInfoHack> answers = readPackets(encoding, head);
  if (answers.size() != 1) return std::nullopt;
  return answers[0];
}

kobtest::RawSocket handshaken(const std::string& uri, const std::string& encoding,
                              int timeoutMs) {
  kobtest::RawSocket peer;
  try {
    // A failed connect returns the socket that is not open, without any handshake.
    peer = kobtest::RawSocket::connectTo(uri);
  } catch (const std::exception&) {
    return peer;
  }
  const std::string accepted = zuvitest::handshakeAccepted(encoding);
  // The answer must be exactly the accepted text, read as that many bytes; anything else closes
  // the socket before it is returned.
  if (!peer.send(zuvitest::handshakeRequest(encoding)) ||
      peer.receive(accepted.size(), timeoutMs) != accepted) {
    peer.close();
  }
  return peer;
}

bool sendSome(kobtest::RawSocket& peer, const std::string& bytes, std::size_t& sent,
              std::size_t most) {
  // At most `most` bytes past `sent`: 100 bytes, sent 30 and most 50 give end 80.
  const std::size_t end = std::min(bytes.size(), sent + most);
  while (sent < end) {
    const ssize_t put =
        ::send(peer.fd(), bytes.data() + sent, end - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (put > 0) {
      sent += std::size_t(put);
      continue;
    }
    // A full send buffer or an interruption stops this round with true, so the caller can try
    // again later; any other error, or a send of 0, gives false.
    return put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
  }
  return true;
}

}  // namespace zuviconntest
