// Blocking loopback sockets (see plainsockets.h).
#include "plainsockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace bench {

namespace {

sockaddr_in loopback(unsigned short port) {
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

Listener listenLoopback() {
  Listener listener;
  listener.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener.fd < 0) throw std::runtime_error("cannot create a socket");
  // Port 0 lets bind pick an ephemeral port, which getsockname below reads back into `address`.
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof(address);
  // The three calls short-circuit, so the first failure closes the socket before throwing and the
  // caller never holds a half-set-up fd; up to 256 pending connections can queue before accept.
  if (::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener.fd, 256) != 0 ||
      ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listener.fd);
    throw std::runtime_error("cannot listen");
  }
  listener.port = ntohs(address.sin_port);
  return listener;
}

int connectLoopback(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("cannot create a socket");
  const sockaddr_in address = loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot connect");
  }
  // With Nagle off, each small ping-pong message goes out at once instead of waiting to coalesce
  // with later ones.
  noDelay(fd);
  return fd;
}

void noDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

void sendAll(int fd, const void* data, std::size_t size) {
  const char* next = static_cast<const char*>(data);
  while (size > 0) {
    // MSG_NOSIGNAL turns a closed peer into an error here instead of a SIGPIPE that would end the
    // process; send may take fewer bytes than asked, so the loop advances by n.
    const ssize_t n = ::send(fd, next, size, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    next += n;
    size -= static_cast<std::size_t>(n);
  }
}

bool receiveAll(int fd, void* data, std::size_t size) {
  char* next = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::recv(fd, next, size, 0);
    // n of 0 means the peer closed the stream and a negative n is an error; either returns false,
    // possibly after part of `data` was already filled.
    if (n <= 0) return false;
    next += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace bench
