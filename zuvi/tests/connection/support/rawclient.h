// Plain blocking TCP sockets for tests that speak to the library without
// it: a client that connects to a listen service, and a listener that a
// library client connects to. Both sides send bytes, read with a time-out,
// see the peer close, or end with a reset.
#ifndef ZUVI_TESTS_CONNECTION_SUPPORT_RAWCLIENT_H_
#define ZUVI_TESTS_CONNECTION_SUPPORT_RAWCLIENT_H_

#include <memory>
#include <string>
#include <vector>

namespace zuviconntest {

class RawClient {
 public:
  // Connects to the port of `uri` ("tcp://host:port") on 127.0.0.1; throws
  // std::runtime_error when that fails. A receiveBuffer above 0 bounds what
  // the kernel keeps received and unread (about that many bytes).
  explicit RawClient(const std::string& uri, int receiveBuffer = 0);
  // Takes over a connected socket.
  struct Adopt {
    int fd;
  };
  explicit RawClient(Adopt connected);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // Sends all of `bytes`; false when the connection failed.
  bool send(const std::string& bytes);
  // Sends as much of `bytes` as the peer takes within `timeoutMs`, never
  // blocking longer; returns the count sent (less when the connection
  // failed or the time ran out).
  std::size_t sendFor(const std::string& bytes, int timeoutMs);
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

// A listening socket on 127.0.0.1 at a port the system chose.
class RawListener {
 public:
  RawListener();
  ~RawListener();
  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;

  // "tcp://127.0.0.1:<port>".
  const std::string& uri() const { return uri_; }
  // The next connection, or null when none came within `timeoutMs`.
  std::unique_ptr<RawClient> accept(int timeoutMs);

 private:
  int fd_ = -1;
  std::string uri_;
};

// A listening socket that never accepts and whose accept queue is full, so
// that the kernel leaves further connects to it unanswered.
class SilentListener {
 public:
  // Throws std::runtime_error when the queue cannot be filled.
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  // "tcp://127.0.0.1:<port>".
  std::string uri() const;

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

// The number of sockets this process has open. Other descriptors (files,
// event and timer descriptors the libraries open and close on their own)
// are left out, so that a count taken before a test compares with one taken
// after.
int openSockets();
// The resident memory of this process in bytes, from /proc.
std::size_t residentMemory();

}  // namespace zuviconntest

#endif  // ZUVI_TESTS_CONNECTION_SUPPORT_RAWCLIENT_H_
