// Packets as a peer puts them on the wire and reads them back, made with
// the library's own encodings, for tests that speak to a listen service
// from a raw socket.
#ifndef ZUVI_TESTS_CONNECTION_SUPPORT_WIREPACKETS_H_
#define ZUVI_TESTS_CONNECTION_SUPPORT_WIREPACKETS_H_

#include <string>
#include <vector>

#include "zuvi/dispatchinfo.h"

namespace zuviconntest {

// A call of `objectId`'s method (`methodId` in "binary", `methodName` in
// "json") without arguments; a `requestId` of 0 makes a notification.
std::string callPacket(const std::string& encoding, int objectId, int methodId,
                       const char* methodName, int requestId);
// The heartbeat of the object store (object -1, method 0).
inline std::string heartbeatCall(const std::string& encoding, int requestId) {
  return callPacket(encoding, -1, 0, "heartbeat", requestId);
}

// The dispatch headers of the complete packets in `bytes`.
std::vector<ZUVI::DispatchInfoHack> readPackets(const std::string& encoding,
                                                const std::string& bytes);

}  // namespace zuviconntest

#endif  // ZUVI_TESTS_CONNECTION_SUPPORT_WIREPACKETS_H_
