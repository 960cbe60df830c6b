// Connecting and listening over TCP.
#include "channelfactoryimpl.h"

#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <log4cxx/logger.h>

#include "ferrox-dev/uri.h"
#include "reactorimpl.h"
#include "socketutil.h"
#include "tcpchannel.h"
#include "tcpserver.h"

namespace ferrox2 {

namespace {

// A function-local static, so the logger is made on first use rather than during static
// initialisation.
const log4cxx::LoggerPtr& logger() {
  static const log4cxx::LoggerPtr instance = log4cxx::Logger::getLogger("ferrox2.ChannelFactory");
  return instance;
}

const char kScheme[] = "tcp";

using Clock = std::chrono::steady_clock;

// Parses `text` as a "tcp" URI and resolves it; `action` prefixes errors.
net::URI parseTcp(const std::string& text, const std::string& action) {
  // Only the scheme is checked here, by exact comparison, so "TCP" is refused. Resolution is left
  // to the caller's ToSockAddress.
  net::URI uri = net::URI::FromString(text);
  if (uri.getScheme() != kScheme) {
    throwRuntime(action + ": scheme '" + uri.getScheme() + "' is not offered");
  }
  return uri;
}

// The backlog handed to listen: the configured one, or for 0 and less the
// system's maximum (the kernel cuts any larger value to
// net.core.somaxconn), so that a burst of connects is not dropped.
int listenBacklog(int configured) { return configured > 0 ? configured : INT_MAX; }

// Waits for a non-blocking connect to finish, until `deadline` at the
// latest (none when unset); returns 0 or the error (ETIMEDOUT when the
// time ran out).
int finishConnect(int fd, const std::optional<Clock::time_point>& deadline) {
  // POLLOUT marks the end of a non-blocking connect, whether it succeeded or failed; SO_ERROR then
  // tells which.
  struct pollfd entry = {};
  entry.fd = fd;
  entry.events = POLLOUT;
  for (;;) {
    int wait = -1;
    if (deadline) {
      // Rounds up, so a remainder of 0.4 ms waits 1 ms instead of 0, which would report ETIMEDOUT
      // early. A deadline already past gives a negative count, clamped to 0 so that poll returns
      // at once; the clamp also keeps the value in poll's int range.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      wait = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX));
    }
    const int ready = ::poll(&entry, 1, wait);
    if (ready > 0) break;
    if (ready == 0) return ETIMEDOUT;
    // EINTR loops and recomputes the time left; any other poll failure is returned as it is.
    if (errno != EINTR) return errno;
  }
  int error = 0;
  socklen_t length = sizeof(error);
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

// A connected non-blocking socket to `address`, or -1 with *error set.
int connectTo(const struct addrinfo* address, const net::SocketOptions& options,
              const std::optional<Clock::time_point>& deadline, int* error) {
  // Non-blocking, so connect returns EINPROGRESS and the wait can be bounded by the deadline in
  // finishConnect.
  int fd = ::socket(address->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    *error = errno;
    return -1;
  }
  applyStreamOptions(fd, options);
  *error = 0;
  if (::connect(fd, address->ai_addr, address->ai_addrlen) != 0) {
    *error = (errno == EINPROGRESS || errno == EINTR) ? finishConnect(fd, deadline) : errno;
  }
  if (*error == 0) return fd;
  ::close(fd);
  return -1;
}

}  // namespace

net::IChannel* TcpTransport::connect(net::IReactor* reactor, const char* address,
                                     net::IChannelHandler* handler, const char* /*option*/,
                                     int timeoutMs) {
  // A null address is treated as empty text, so it fails in parsing with the usual message prefix.
  const std::string text = address != nullptr ? address : "";
  const std::string action = "Unable to connect to '" + text + "'";
  ReactorGroup* group = Reactor::groupOf(reactor, action);
  net::URI uri = parseTcp(text, action);
  if (uri.getPort() == 0) throwRuntime(action + ": no port");
  net::URI::SocketAddress resolved;
  // Throws net::RuntimeException with the resolver's text when the host does not resolve.
  uri.ToSockAddress(resolved, false);

  // One deadline covers every address. For example, with timeoutMs 3000 and a first address that
  // fails after 2000 ms, the next one gets 1000 ms.
  std::optional<Clock::time_point> deadline;
  if (timeoutMs > 0) deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  int fd = -1;
  // Reported when the resolved list is empty.
  int error = ECONNREFUSED;
  for (const struct addrinfo* entry = resolved.list();
       entry != nullptr && fd < 0 && error != ETIMEDOUT; entry = entry->ai_next) {
    fd = connectTo(entry, options_, deadline, &error);
  }
  if (fd < 0) throwRuntime(action + ": " + errorText(error));

  ReactorCore* core = group->forChannel();
  Common::SmartPtr<TcpChannel> channel(new TcpChannel(core, fd));
  // A null handler stays unset until the caller calls setHandler.
  if (handler != nullptr) channel->setHandler(handler);
  core->add(channel);
  LOG4CXX_DEBUG(logger(), "connected " << channel->getDescription());
  // The reactor holds the channel; the caller takes its own reference.
  return channel.get();
}

// The transport is made once per factory, and tcp_ keeps the object that getTransportProtocol
// hands out alive.
ChannelFactory::ChannelFactory(const net::SocketOptions& options)
    : options_(options), tcp_(new TcpTransport(options)) {}

net::ITransportProtocol* ChannelFactory::getTransportProtocol(const char* scheme) {
  if (scheme != nullptr && ::strcmp(scheme, kScheme) == 0) return tcp_.get();
  return nullptr;
}

net::IChannelServer* ChannelFactory::listen(net::IReactor* reactor, const char* bindURI,
                                            net::IChannelAcceptor* acceptor,
                                            const char* /*option*/) {
  const std::string text = bindURI != nullptr ? bindURI : "";
  const std::string action = "Unable to listen on '" + text + "'";
  ReactorGroup* group = Reactor::groupOf(reactor, action);
  // A null acceptor is refused, since every accepted channel is handed to it.
  if (acceptor == nullptr) throwRuntime(action + ": no acceptor");
  net::URI uri = parseTcp(text, action);
  net::URI::SocketAddress resolved;
  uri.ToSockAddress(resolved, false);

  // On every interface, one dual-stack IPv6 socket serves both families.
  std::vector<const struct addrinfo*> candidates;
  // Copied into a vector so that the order can be changed below.
  for (const struct addrinfo* entry = resolved.list(); entry != nullptr; entry = entry->ai_next) {
    candidates.push_back(entry);
  }
  if (uri.hostIsAnyInterface() && !options_.ipv6Only) {
    std::stable_partition(candidates.begin(), candidates.end(), [](const struct addrinfo* entry) {
      return entry->ai_family == AF_INET6;
    });
  }

  int fd = -1;
  // Reported when there are no candidates at all.
  int error = EADDRNOTAVAIL;
  for (const struct addrinfo* entry : candidates) {
    fd = ::socket(entry->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
      error = errno;
      continue;
    }
    applyListenOptions(fd, entry->ai_family, options_);
    // Stops at the first address that both binds and listens; later addresses are not bound.
    if (::bind(fd, entry->ai_addr, entry->ai_addrlen) == 0 &&
        ::listen(fd, listenBacklog(options_.backlog)) == 0) {
      break;
    }
    // errno from bind or listen, read before close, which may change it.
    error = errno;
    ::close(fd);
    fd = -1;
  }
  if (fd < 0) throwRuntime(action + ": " + errorText(error));

  ReactorCore* core = group->forServer();
  Common::SmartPtr<TcpServer> server(
      new TcpServer(group, core, fd, uri.hostIsAnyInterface(), acceptor, options_));
  core->add(server);
  LOG4CXX_DEBUG(logger(), "listening on " << server->getURI());
  return server.get();
}

}  // namespace ferrox2
