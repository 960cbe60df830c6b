// The handshake texts a peer written without the library sends and expects:
// a client's request and a server's answer accepting it.
#ifndef ZUVI_TESTS_SUPPORT_HANDSHAKETEXTS_H_
#define ZUVI_TESTS_SUPPORT_HANDSHAKETEXTS_H_

#include <string>

namespace zuvitest {

// The handshake request of a client offering `encoding` for the empty
// resource.
inline std::string handshakeRequest(const std::string& encoding) {
  return "{\"request\":{\"encoding\":[\"" + encoding + "\"],\"resource\":\"\"},\"zuvi\":\"1.5\"}";
}

// The server's answer accepting `encoding`.
inline std::string handshakeAccepted(const std::string& encoding) {
  return "{\"result\":{\"encoding\":\"" + encoding + "\"},\"zuvi\":\"1.5\"}";
}

}  // namespace zuvitest

#endif  // ZUVI_TESTS_SUPPORT_HANDSHAKETEXTS_H_
