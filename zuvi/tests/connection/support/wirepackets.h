// Packets as a peer puts them on the wire and reads them back, made with
// the library's own encodings, for tests that speak to a listen service
// from a raw socket.
#ifndef ZUVI_TESTS_CONNECTION_SUPPORT_WIREPACKETS_H_
#define ZUVI_TESTS_CONNECTION_SUPPORT_WIREPACKETS_H_

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "testing/rawsocket.h"
#include "zuvi/dispatchinfo.h"
#include "zuvi/packetinserter.h"

namespace zuviconntest {

// A call of `objectId`'s method (`methodId` in "binary", `methodName` in
// "json"); a `requestId` of 0 makes a notification. `arguments`, when
// given, writes the arguments (with their field names pushed).
std::string callPacket(const std::string& encoding, int objectId, int methodId,
                       const char* methodName, int requestId,
                       const std::function<void(ZUVI::IPacketInserter&)>& arguments = {});
// The heartbeat of the object store (object -1, method 0).
inline std::string heartbeatCall(const std::string& encoding, int requestId) {
  return callPacket(encoding, -1, 0, "heartbeat", requestId);
}

// A call of the served Calculator's sleepFor (see calculator.zidl).
std::string sleepCall(const std::string& encoding, int objectId, int milliseconds, int requestId);

// `packet` (one call or notification) grown to `size` bytes on the wire by
// bytes its receiver does not read: zeros after a binary body (with the
// header's length changed), a text member "pad" in a JSON payload.
std::string padded(const std::string& encoding, const std::string& packet, std::size_t size);

// The dispatch headers of the complete packets in `bytes`.
std::vector<ZUVI::DispatchInfoHack> readPackets(const std::string& encoding,
                                                const std::string& bytes);

// Reads `peer`'s answer to one call within `ms`, keeping only what tells
// its outcome: a Result for an answer of `expected` bytes or more (the
// rest of it read and dropped), else the dispatch header of the small
// answer (an error). Nothing when the peer closed or `ms` passed first.
std::optional<ZUVI::DispatchInfoHack> awaitLargeAnswer(kobtest::RawSocket& peer,
                                                       const std::string& encoding,
                                                       std::size_t expected, int ms);

// A raw peer of the listen service at `uri` past the handshake in
// `encoding` (waiting up to `timeoutMs` for its answer), or a socket that is
// not open when it could not connect or was not accepted.
kobtest::RawSocket handshaken(const std::string& uri, const std::string& encoding,
                              int timeoutMs = 20000);

// Sends what the kernel takes now of `bytes` from `sent` on, at most `most`
// bytes, advancing `sent`; false once the connection failed.
bool sendSome(kobtest::RawSocket& peer, const std::string& bytes, std::size_t& sent,
              std::size_t most);

}  // namespace zuviconntest

#endif  // ZUVI_TESTS_CONNECTION_SUPPORT_WIREPACKETS_H_
