// net::URI and socket addresses: the resolver result holder, URI to socket
// address (getaddrinfo), socket address to URI (getnameinfo) and resolving a
// host to its numeric addresses. Every resolver call leaves its result code
// as the calling thread's last socket error.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <limits>
#include <string>

#include "ferrox-dev/runtimeexception.h"
#include "ferrox-dev/socketerror.h"
#include "ferrox-dev/uri.h"
#include "uriimpl.h"

namespace net {

// A function-local static, so the logger is fetched once, on the first call, even when threads
// call it at the same time.
log4cxx::LoggerPtr uriLogger() {
  static const log4cxx::LoggerPtr instance = log4cxx::Logger::getLogger("ferrox.net.URI");
  return instance;
}

namespace {

const char kMappedPrefix[] = "::ffff:";

std::string withoutMappedPrefix(const char* host) {
  std::string text(host);
  if (text.compare(0, sizeof(kMappedPrefix) - 1, kMappedPrefix) == 0) {
    text.erase(0, sizeof(kMappedPrefix) - 1);
  }
  return text;
}

// This machine's canonical name, for a wildcard address.
std::string thisHostName() {
  char name[1025];
  if (gethostname(name, sizeof(name)) != 0) {
    LOG4CXX_ERROR(uriLogger(), "unable to determine the name of this host, using 127.0.0.1");
    return "127.0.0.1";
  }
  // gethostname need not terminate a name it had to cut short, so the last byte is forced to NUL.
  name[sizeof(name) - 1] = '\0';

  struct addrinfo hints = {};
  hints.ai_flags = AI_CANONNAME;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = 0;
  struct addrinfo* list = nullptr;
  // AI_CANONNAME puts the canonical name on the first entry. When the lookup fails or gives no
  // canonical name, the bare host name is used instead.
  const int code = getaddrinfo(name, nullptr, &hints, &list);
  setLastSocketError(code);
  if (code != 0) {
    LOG4CXX_ERROR(uriLogger(), "getaddrinfo on '" << name << "' failed: " << gai_strerror(code));
    return name;
  }
  std::string host = list->ai_canonname != nullptr ? list->ai_canonname : name;
  freeaddrinfo(list);
  return host;
}

}  // namespace

// head_ owns one list from getaddrinfo, or is null.
URI::SocketAddress::SocketAddress() noexcept : head_(nullptr) {}

URI::SocketAddress::~SocketAddress() { reset(); }

// Nulling head_ after freeing it lets reset run again, from the destructor or from ToSockAddress,
// without a second free.
void URI::SocketAddress::reset() noexcept {
  if (head_ != nullptr) {
    freeaddrinfo(head_);
    head_ = nullptr;
  }
}

URI URI::FromSockAddr(struct sockaddr* const address, uint64_t length, bool numeric,
                      const char* scheme) {
  LOG4CXX_TRACE(uriLogger(), "FromSockAddr");
  Impl parts;
  if (scheme != nullptr) parts.scheme = scheme;

  // Lengths beyond the range of socklen_t are clamped rather than wrapped.
  const socklen_t addressLength = length > std::numeric_limits<socklen_t>::max()
                                      ? std::numeric_limits<socklen_t>::max()
                                      : static_cast<socklen_t>(length);
  char host[1025];
  char service[32];
  // This first, numeric lookup decides whether the address can be read at all; on failure the URI
  // keeps only the scheme.
  const int code = getnameinfo(address, addressLength, host, sizeof(host), service, sizeof(service),
                               NI_NUMERICHOST | NI_NUMERICSERV);
  setLastSocketError(code);
  if (code != 0) return URI(parts);  // unreadable: no host, no port

  const std::string numericHost(host);
  // With numeric set, the digits are kept. Otherwise loopback reads as "localhost", a wildcard
  // address as this machine's name, and any other address as its reverse-lookup name, falling back
  // to the numeric text. The last socket error is the code of the last lookup made.
  if (numeric) {
    parts.host = withoutMappedPrefix(host);
  } else if (numericHost == "127.0.0.1" || numericHost == "::ffff:127.0.0.1" ||
             numericHost == "::1") {
    parts.host = "localhost";
  } else if (numericHost == "0.0.0.0" || numericHost == "::") {
    parts.host = thisHostName();
  } else {
    char name[1025];
    const int nameCode =
        getnameinfo(address, addressLength, name, sizeof(name), nullptr, 0, NI_NUMERICSERV);
    setLastSocketError(nameCode);
    parts.host = withoutMappedPrefix(nameCode == 0 ? name : host);
  }
  // The service text is numeric here, so portFromText reads it directly as the port.
  parts.port = portFromText(service);
  return URI(parts);
}

URI URI::FromSockAddress(const SocketAddress& address, const char* scheme) {
  // Only the first entry is used; an empty holder gives a URI that carries just the scheme.
  const struct addrinfo* first = address.list();
  if (first == nullptr) {
    URI uri;
    if (scheme != nullptr) uri.setScheme(scheme);
    return uri;
  }
  return FromSockAddr(first->ai_addr, first->ai_addrlen, true, scheme);
}

void URI::ToSockAddress(SocketAddress& address, bool anyScheme) const {
  LOG4CXX_TRACE(uriLogger(), "ToSockAddress");
  if (!anyScheme && impl_->scheme != "tcp" && impl_->scheme != "udp") {
    throw RuntimeException("invalid scheme", true);
  }
  // An any-interface host passes a null node, so with AI_PASSIVE the resolver returns wildcard
  // addresses. Port 0 is passed as the service "0".
  const char* node = hostIsAnyInterface() ? nullptr : impl_->host.c_str();
  const std::string service = std::to_string(impl_->port);

  struct addrinfo hints = {};
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  struct addrinfo* list = nullptr;
  const int code = getaddrinfo(node, service.c_str(), &hints, &list);
  setLastSocketError(code);
  // On failure the holder keeps whatever list it already had; the list is replaced only after
  // success.
  if (code != 0) {
    const std::string message =
        "Error resolving hostname " + impl_->host + ": " + gai_strerror(code);
    throw RuntimeException(message.c_str(), true);
  }
  address.reset();
  address.head_ = list;
}

// Resolves with any scheme accepted and turns each entry into a numeric URI that carries this
// URI's scheme. The holder frees the list on return, and also when ToSockAddress throws.
const std::vector<URI> URI::resolveToIPAddresses() const {
  LOG4CXX_TRACE(uriLogger(), "resolveToIPAddresses");
  SocketAddress address;
  ToSockAddress(address, true);
  std::vector<URI> result;
  for (const struct addrinfo* entry = address.list(); entry != nullptr; entry = entry->ai_next) {
    result.push_back(FromSockAddr(entry->ai_addr, entry->ai_addrlen, true, impl_->scheme.c_str()));
  }
  return result;
}

}  // namespace net
