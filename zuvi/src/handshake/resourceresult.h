// ZUVI::ResourceResult: the outcome of one step of a connection handshake,
// used by both handshake sides, the connection store and the resolution of
// incoming requests.
//
// A result that the accepting side sends goes on the wire as follows: code 0
// becomes a "result" message naming the encoding, code 1 a "redirect"
// message with the URI, every other code an "error" message whose code is
// nativeCode when that is not 0 and the result code otherwise.
#ifndef ZUVI_SRC_HANDSHAKE_RESOURCERESULT_H_
#define ZUVI_SRC_HANDSHAKE_RESOURCERESULT_H_

#include <string>
#include <utility>

namespace ZUVI {

struct ResourceResult {
  // The result codes and what `message` holds for each.
  static constexpr int kAccepted = 0;           // the chosen encoding
  static constexpr int kRedirect = 1;           // the URI to connect to instead
  static constexpr int kParked = 2;             // the cookie (accepting side only, never sent)
  static constexpr int kResolveFailed = -1;     // the exception's text
  static constexpr int kTimeout = -2;           // "timeout expired"
  static constexpr int kParseError = -3;        // "json parse error"
  static constexpr int kSocketClosed = -4;      // "socket closed" (... "due to error")
  static constexpr int kInvalidMessage = -6;    // what the check found wrong
  static constexpr int kVersionMismatch = -7;   // "Versions do not match"
  static constexpr int kNoCommonEncoding = -9;  // "none of the encodings are allowed/available"
  static constexpr int kRejected = -10;         // the error's text; nativeCode its code

  ResourceResult() = default;
  ResourceResult(int resultCode, std::string text, int native = 0)
      : code(resultCode), message(std::move(text)), nativeCode(native) {}

  int code = 0;
  std::string message;
  // For kRejected: the code the peer sent, or the one the rejecting resolver
  // chose; 0 otherwise.
  int nativeCode = 0;
};

}  // namespace ZUVI

#endif  // ZUVI_SRC_HANDSHAKE_RESOURCERESULT_H_
