// A plain blocking TCP client for tests that speak to a listen service
// without the library: connect, send bytes, read with a time-out, see the
// peer close, or end with a reset.
#ifndef ZUVI_TESTS_CONNECTION_SUPPORT_RAWCLIENT_H_
#define ZUVI_TESTS_CONNECTION_SUPPORT_RAWCLIENT_H_

#include <string>

namespace zuviconntest {

class RawClient {
 public:
  // Connects to the port of `uri` ("tcp://host:port") on 127.0.0.1; throws
  // std::runtime_error when that fails.
  explicit RawClient(const std::string& uri);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // Sends all of `bytes`; false when the connection failed.
  bool send(const std::string& bytes);
  // Reads until `count` bytes have come, the peer closed, or `timeoutMs`
  // passed; returns what came.
  std::string receive(std::size_t count, int timeoutMs);
  // Reads and drops whatever comes until the peer closes (true) or
  // `timeoutMs` passes (false).
  bool awaitClose(int timeoutMs);
  // Ends the connection with a reset instead of an orderly close.
  void reset();
  void close();

  // The handshake request of a client offering `encoding` for the empty
  // resource, and the server's answer accepting it.
  static std::string request(const std::string& encoding);
  static std::string accepted(const std::string& encoding);

 private:
  int fd_ = -1;
};

// The number of descriptors this process has open.
int openDescriptors();

}  // namespace zuviconntest

#endif  // ZUVI_TESTS_CONNECTION_SUPPORT_RAWCLIENT_H_
