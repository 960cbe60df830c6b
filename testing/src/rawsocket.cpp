// Plain blocking loopback sockets for tests.
#include "testing/rawsocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <utility>

namespace kobtest {

namespace {

// Milliseconds on the steady clock, which wall-clock changes do not move, so the deadlines below
// count only elapsed time.
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

sockaddr_in loopback(int port) {
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Extra flags such as SOCK_NONBLOCK are or'ed into the type; SOCK_CLOEXEC keeps the descriptor out
// of programs started with exec.
int newSocket(int flags = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  return fd;
}

// Binds `fd` to 127.0.0.1 at a port the system chooses and returns it.
int bindLoopback(int fd) {
  // Binding port 0 lets the system choose, and getsockname reads back the port it bound. On
  // failure the descriptor is closed here because the throwing constructors never run their
  // destructors.
  sockaddr_in address = loopback(0);
  socklen_t size = sizeof(address);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  return ntohs(address.sin_port);
}

// The form connectTo(const std::string&) parses, where the text after the last colon is the port.
std::string uriOf(int port) { return "tcp://127.0.0.1:" + std::to_string(port); }

// Disables Nagle's algorithm so small test writes leave at once instead of waiting to be
// coalesced; the result of setsockopt is ignored.
void noDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

}  // namespace

// SO_RCVBUF is set before connect so that it shapes the window offered in the handshake. If
// connect throws, the local socket's destructor closes the descriptor.
RawSocket RawSocket::connectTo(int port, int receiveBuffer) {
  RawSocket socket(newSocket());
  if (receiveBuffer > 0) {
    ::setsockopt(socket.fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
  }
  const sockaddr_in address = loopback(port);
  if (::connect(socket.fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    throw std::runtime_error("connect failed");
  }
  noDelay(socket.fd_);
  return socket;
}

RawSocket RawSocket::connectTo(const std::string& uri, int receiveBuffer) {
  return connectTo(std::stoi(uri.substr(uri.rfind(':') + 1)), receiveBuffer);
}

RawSocket::RawSocket(int fd) : fd_(fd) {}

RawSocket::~RawSocket() { close(); }

// The source is left with -1 so its destructor closes nothing.
RawSocket::RawSocket(RawSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), closedByPeer_(other.closedByPeer_) {}

// Swapping hands this object's old descriptor to `other`, whose destructor then closes it.
RawSocket& RawSocket::operator=(RawSocket&& other) noexcept {
  std::swap(fd_, other.fd_);
  std::swap(closedByPeer_, other.closedByPeer_);
  return *this;
}

// Loops because send may take only part of the bytes. MSG_NOSIGNAL turns a write to a closed peer
// into an error instead of SIGPIPE. Returns false on the first error or zero, possibly after
// sending a part.
bool RawSocket::send(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (put <= 0) return false;
    done += static_cast<std::size_t>(put);
  }
  return true;
}

// Returns how many bytes went out, fewer than bytes.size() when the peer stops draining until the
// deadline or the connection fails.
std::size_t RawSocket::sendFor(const std::string& bytes, int timeoutMs) {
  std::size_t done = 0;
  const int64_t deadline = nowMs() + timeoutMs;
  while (done < bytes.size()) {
    const ssize_t put =
        ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (put > 0) {
      done += static_cast<std::size_t>(put);
      continue;
    }
    // EAGAIN or EWOULDBLOCK only means the send buffer is full; any other error ends the loop.
    if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
    const int64_t left = deadline - nowMs();
    if (left <= 0) break;
    pollfd waiting = {fd_, POLLOUT, 0};
    // Each poll waits at most 100 ms so the deadline is rechecked; with 250 ms left it waits 100.
    if (::poll(&waiting, 1, static_cast<int>(std::min<int64_t>(left, 100))) < 0) break;
    // An error or hangup means the bytes can no longer be delivered.
    if ((waiting.revents & (POLLERR | POLLHUP)) != 0) break;
  }
  return done;
}

// Returns up to `count` bytes, fewer when the time runs out or the peer closes; once closedByPeer_
// is set every later call returns empty at once.
std::string RawSocket::receive(std::size_t count, int timeoutMs) {
  std::string got;
  const int64_t deadline = nowMs() + timeoutMs;
  while (got.size() < count && !closedByPeer_) {
    const int64_t left = deadline - nowMs();
    if (left <= 0) break;
    pollfd waiting = {fd_, POLLIN, 0};
    // A poll timeout or error ends the wait with what was collected.
    if (::poll(&waiting, 1, static_cast<int>(left)) <= 0) break;
    char buffer[4096];
    // Reads no more than is still wanted, so the result never exceeds count: for 5000 bytes it
    // reads 4096, then 904.
    const ssize_t n = ::recv(fd_, buffer, std::min(sizeof(buffer), count - got.size()), 0);
    // 0 is an orderly close and a negative result an error such as a reset; both count as closed
    // by the peer.
    if (n <= 0) {
      closedByPeer_ = true;
    } else {
      got.append(buffer, static_cast<std::size_t>(n));
    }
  }
  return got;
}

// Gathers every byte that arrives until the peer closes or the time is up; returns whether the
// close was seen.
bool RawSocket::awaitClose(int timeoutMs, std::string* before) {
  const int64_t deadline = nowMs() + timeoutMs;
  std::string got;
  while (!closedByPeer_) {
    const int64_t left = deadline - nowMs();
    if (left <= 0) break;
    got += receive(1 << 16, static_cast<int>(left));
  }
  if (before != nullptr) *before = std::move(got);
  return closedByPeer_;
}

void RawSocket::reset() {
  if (fd_ < 0) return;
  // Linger on with a zero timeout makes close drop unsent data and send a reset instead of an
  // orderly close.
  linger hard = {1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
  close();
}

// Setting -1 makes a second call and the destructor do nothing.
void RawSocket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

RawListener::RawListener() : fd_(newSocket()) {
  port_ = bindLoopback(fd_);
  if (::listen(fd_, 16) != 0) {
    ::close(fd_);
    throw std::runtime_error("listen failed");
  }
}

RawListener::~RawListener() { ::close(fd_); }

std::string RawListener::uri() const { return uriOf(port_); }

RawSocket RawListener::accept(int timeoutMs) {
  pollfd waiting = {fd_, POLLIN, 0};
  // On timeout or poll failure the result is a default RawSocket; a failed accept4 leaves -1 as
  // the descriptor.
  if (::poll(&waiting, 1, timeoutMs) <= 0) return RawSocket();
  RawSocket connected(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
  if (connected.isOpen()) noDelay(connected.fd());
  return connected;
}

// Even backlog 0 admits some connections, so non-blocking connects are made until one stays
// unanswered for 200 ms. All of them stay open in fillers_, keeping the queue full for the
// listener's lifetime. After 16 attempts without that, it throws.
SilentListener::SilentListener() : fd_(newSocket()) {
  port_ = bindLoopback(fd_);
  if (::listen(fd_, 0) != 0) throw std::runtime_error("cannot listen");
  // Connect until one connect stays unanswered: the queue is full then.
  const sockaddr_in address = loopback(port_);
  for (int i = 0; i < 16; ++i) {
    const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (filler < 0) break;
    fillers_.push_back(filler);
    // An immediate success means the queue still had room.
    if (::connect(filler, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
      continue;
    }
    if (errno != EINPROGRESS) break;
    pollfd waiting = {filler, POLLOUT, 0};
    if (::poll(&waiting, 1, 200) == 0) return;  // unanswered
  }
  for (int filler : fillers_) ::close(filler);
  ::close(fd_);
  throw std::runtime_error("cannot fill the accept queue");
}

SilentListener::~SilentListener() {
  for (int filler : fillers_) ::close(filler);
  ::close(fd_);
}

std::string SilentListener::uri() const { return uriOf(port_); }

// The port is bound but not listening, so connects to it are refused and, with SO_REUSEADDR,
// another server may bind it.
ReservedPort::ReservedPort() : fd_(newSocket()) {
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  port_ = bindLoopback(fd_);
}

ReservedPort::~ReservedPort() { ::close(fd_); }

void ReservedPort::occupy() {
  // Once listening, another socket's bind to the port fails even with SO_REUSEADDR.
  if (::listen(fd_, 1) != 0) throw std::runtime_error("listen failed");
}

namespace {

// The errno of a blocking connect to `port` on 127.0.0.1; 0 when accepted.
int connectError(int port) {
  const int fd = newSocket();
  const sockaddr_in address = loopback(port);
  // A blocking connect, so the errno is the final outcome.
  const int error =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 ? 0 : errno;
  ::close(fd);
  return error;
}

}  // namespace

bool acceptsConnections(int port) { return connectError(port) == 0; }

// A timeout or any other errno makes both this and acceptsConnections false.
bool refusesConnections(int port) { return connectError(port) == ECONNREFUSED; }

}  // namespace kobtest
