// Test support: plain blocking TCP sockets on the loopback interface, for
// tests that speak to a server or a client without the libraries under
// test. A RawSocket sends bytes, reads with a time-out, sees the peer close
// or ends with a reset; a RawListener is a server a library client connects
// to; a SilentListener never answers. Ports are chosen by the system.
#ifndef TESTING_RAWSOCKET_H_
#define TESTING_RAWSOCKET_H_

#include <cstddef>
#include <string>
#include <vector>

#include "testing/eventually.h"

namespace kobtest {

// One end of a TCP connection; owns its descriptor and closes it when it
// goes. Movable, not copyable; a moved-from or closed socket is not open.
class RawSocket {
 public:
  // Connects to `port` on 127.0.0.1; throws std::runtime_error when that
  // fails. A receiveBuffer above 0 bounds what the kernel keeps received and
  // unread (about that many bytes).
  static RawSocket connectTo(int port, int receiveBuffer = 0);
  // The same for the port of `uri` ("tcp://host:port").
  static RawSocket connectTo(const std::string& uri, int receiveBuffer = 0);
  // Takes over a connected descriptor (or none, for -1).
  explicit RawSocket(int fd = -1);
  ~RawSocket();
  RawSocket(RawSocket&& other) noexcept;
  RawSocket& operator=(RawSocket&& other) noexcept;
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  bool isOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Sends all of `bytes`; false when the connection failed.
  bool send(const std::string& bytes);
  // Sends as much of `bytes` as the peer takes within `timeoutMs`, never
  // blocking longer; returns the count sent (less when the connection
  // failed or the time ran out).
  std::size_t sendFor(const std::string& bytes, int timeoutMs);
  // Reads until `count` bytes have come, the peer closed, or `timeoutMs`
  // passed; returns what came.
  std::string receive(std::size_t count, int timeoutMs = kPatienceMs);
  // Reads until the peer closes (true) or `timeoutMs` passes (false); what
  // came first is kept in `before` when given (replacing what it held), else dropped.
  bool awaitClose(int timeoutMs, std::string* before = nullptr);
  // True once a read has seen the peer close (or the connection fail).
  bool closedByPeer() const { return closedByPeer_; }

  // Ends the connection with a reset instead of an orderly close.
  void reset();
  void close();

 private:
  int fd_ = -1;
  bool closedByPeer_ = false;
};

// A listening socket on 127.0.0.1.
class RawListener {
 public:
  // Throws std::runtime_error when it cannot listen.
  RawListener();
  ~RawListener();
  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;

  int port() const { return port_; }
  // "tcp://127.0.0.1:<port>".
  std::string uri() const;
  // The next connection, or a socket that is not open when none came within
  // `timeoutMs`.
  RawSocket accept(int timeoutMs = kPatienceMs);

 private:
  int fd_ = -1;
  int port_ = 0;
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

  int port() const { return port_; }
  // "tcp://127.0.0.1:<port>".
  std::string uri() const;

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

// A port on 127.0.0.1 kept for a test while this object lives: bound with
// SO_REUSEADDR but not listening. Connections to it are refused; the system
// gives it to no other socket, neither to a bind to port 0 nor as the local
// port of a connection (a port only bound and let go may be taken so by any
// process meanwhile); and a server that sets SO_REUSEADDR, as the network
// module does by default, may still listen on it, on 127.0.0.1 or on every
// interface.
class ReservedPort {
 public:
  // Throws std::runtime_error when no port can be bound.
  ReservedPort();
  ~ReservedPort();
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;

  int port() const { return port_; }
  // Listens on the port itself, never accepting: no server can take it
  // from now on.
  void occupy();

 private:
  int fd_ = -1;
  int port_ = 0;
};
// Whether something accepts a connection at `port` on 127.0.0.1 now.
bool acceptsConnections(int port);
// Whether a connect to `port` on 127.0.0.1 is refused now (neither accepted
// nor left unanswered).
bool refusesConnections(int port);

}  // namespace kobtest

#endif  // TESTING_RAWSOCKET_H_
