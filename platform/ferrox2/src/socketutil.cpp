// Socket helpers of the network module.
#include "socketutil.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>

#include "ferrox-dev/runtimeexception.h"
#include "ferrox-dev/uri.h"

namespace ferrox2 {

namespace {

void setInt(int fd, int level, int name, int value) {
  (void)::setsockopt(fd, level, name, &value, sizeof(value));
}

void setBuffers(int fd, const net::SocketOptions& options) {
  if (options.sendBufferSize > 0) setInt(fd, SOL_SOCKET, SO_SNDBUF, options.sendBufferSize);
  if (options.receiveBufferSize > 0) setInt(fd, SOL_SOCKET, SO_RCVBUF, options.receiveBufferSize);
}

std::string uriOf(struct sockaddr_storage& address, socklen_t length, bool numeric) {
  return net::URI::FromSockAddr(reinterpret_cast<struct sockaddr*>(&address), length, numeric,
                                "tcp")
      .ToString();
}

}  // namespace

std::string errorText(int error) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not be `buffer`.
  return std::string(::strerror_r(error, buffer, sizeof(buffer)));
}

void throwRuntime(const std::string& message) {
  throw net::RuntimeException(message.c_str(), true);
}

void applyStreamOptions(int fd, const net::SocketOptions& options) {
  setInt(fd, SOL_SOCKET, SO_KEEPALIVE, options.keepAlive ? 1 : 0);
  setInt(fd, IPPROTO_TCP, TCP_NODELAY, options.tcpNoDelay ? 1 : 0);
  setBuffers(fd, options);
  // Lingering means that data still queued at close is delivered in the
  // background (the system's default); without it, close discards the
  // data and resets the connection at once. A blocking linger would stall
  // the reactor thread, so it is never used.
  struct linger value = {};
  value.l_onoff = options.linger ? 0 : 1;
  value.l_linger = 0;
  (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &value, sizeof(value));
}

void applyListenOptions(int fd, int family, const net::SocketOptions& options) {
  setInt(fd, SOL_SOCKET, SO_REUSEADDR, options.reuseAddress ? 1 : 0);
  if (family == AF_INET6) setInt(fd, IPPROTO_IPV6, IPV6_V6ONLY, options.ipv6Only ? 1 : 0);
  setBuffers(fd, options);
}

std::string localURI(int fd, bool numeric) {
  struct sockaddr_storage address = {};
  socklen_t length = sizeof(address);
  if (::getsockname(fd, reinterpret_cast<struct sockaddr*>(&address), &length) != 0) return "";
  return uriOf(address, length, numeric);
}

std::string peerURI(int fd) {
  struct sockaddr_storage address = {};
  socklen_t length = sizeof(address);
  if (::getpeername(fd, reinterpret_cast<struct sockaddr*>(&address), &length) != 0) return "";
  return uriOf(address, length, true);
}

void makeNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

}  // namespace ferrox2
