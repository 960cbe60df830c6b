// net::URI: the address value of the system. A text of the form
// scheme "://" authority path ["?" query] held as separate parts, printed
// back, compared and ordered, turned into socket addresses through the
// system resolver and made from socket addresses.
//
// A URI is a plain value: concurrent reads are safe, changes need the
// caller's own synchronisation. Strings compare as unsigned bytes.
#ifndef FERROX_DEV_URI_H_
#define FERROX_DEV_URI_H_

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "ferrox-dev/export.h"

struct addrinfo;
struct sockaddr;

namespace net {

class FERROX_DEV_EXPORT URI {
 public:
  // Owns the head of one resolver result list (an addrinfo chain), released
  // with freeaddrinfo. Starts empty. Not copyable.
  class FERROX_DEV_EXPORT SocketAddress {
   public:
    SocketAddress() noexcept;
    ~SocketAddress();
    SocketAddress(const SocketAddress&) = delete;
    SocketAddress& operator=(const SocketAddress&) = delete;

    // The head of the list, null while empty. Owned by this object.
    const struct addrinfo* list() const noexcept { return head_; }
    bool empty() const noexcept { return head_ == nullptr; }

    // Releases the list; the address is empty afterwards.
    void reset() noexcept;

   private:
    friend class URI;
    struct addrinfo* head_;
  };

  // Every part empty, port 0.
  URI();
  URI(const URI& other);
  // Copies the other's parts first, then frees the old ones; self-assignment
  // is safe.
  URI& operator=(const URI& other);
  ~URI();

  // Parses scheme "://" authority path "?" query. The authority ends at the
  // first '/' or '?' after "://"; it holds [userinfo "@"] host [":" port],
  // where an IPv6 host is written in brackets. The port text is read like
  // atoi and cut to its low 16 bits. Throws net::RuntimeException
  // "unable to find scheme" when the text has no "://".
  static URI FromString(const std::string& text);

  // The URI of a socket address: the given scheme (null counts as empty),
  // the host and port of the address, nothing else. With numeric true the
  // host is numeric text (an IPv4-mapped IPv6 address becomes dotted IPv4);
  // with numeric false it is a name where one is known: "localhost" for
  // the loopback addresses, this machine's canonical name for the wildcard
  // addresses. When the address cannot be read at all, the host is empty and
  // the port 0. Never throws for lookup failures; each resolver call sets
  // the thread's last socket error (ferrox-dev/socketerror.h).
  static URI FromSockAddr(struct sockaddr* const address, uint64_t length, bool numeric,
                          const char* scheme);

  // FromSockAddr on the first entry of the address's list with numeric
  // true. An empty address gives a URI with only the scheme set.
  static URI FromSockAddress(const SocketAddress& address, const char* scheme);

  // scheme "://" authority path, then "?" query when the query is not empty.
  std::string ToString() const;
  // Writes the printed form piece by piece, so the stream's own number
  // formatting applies to the port; returns the stream.
  std::ostream& Print(std::ostream& stream) const;

  // [userinfo "@"] host (in brackets when it contains ':') [":" port when
  // the port is not 0].
  std::string getAuthority() const;
  std::string getScheme() const;
  std::string getUserInfo() const;
  std::string getHost() const;
  unsigned short getPort() const;
  std::string getPath() const;
  std::string getQuery() const;

  // Replace one part, unvalidated. Port 0 means no port.
  void setScheme(const std::string& scheme);
  void setUserInfo(const std::string& userInfo);
  void setHost(const std::string& host);
  void setPort(const unsigned short& port);
  void setPath(const std::string& path);
  void setQuery(const std::string& query);

  // Equal when query, path, rendered authority and scheme are equal; so a
  // port of 0 equals an absent port.
  bool operator==(const URI& other) const;
  bool operator!=(const URI& other) const;
  // Orders by scheme, then rendered authority, then path, then query.
  bool operator<(const URI& other) const;

  // Resolves host and port (passive, any family, stream socket, TCP) into
  // the address's list, replacing what it held. An empty host or "*" asks
  // for the wildcard address. Unless anyScheme is true the scheme must be
  // exactly "tcp" or "udp". Throws net::RuntimeException "invalid scheme", or
  // "Error resolving hostname <host>: <system text>" (the address is then
  // left as it was). Sets the thread's last socket error, 0 included.
  void ToSockAddress(SocketAddress& address, bool anyScheme) const;

  // One URI per resolved address, in the resolver's order, each with this
  // URI's scheme, a numeric host and this URI's port. Throws as
  // ToSockAddress.
  const std::vector<URI> resolveToIPAddresses() const;

  // True when the host is empty or exactly "*".
  bool hostIsAnyInterface() const;

 private:
  struct Impl;
  explicit URI(const Impl& parts);

  std::unique_ptr<Impl> impl_;  // never null
};

}  // namespace net

#endif  // FERROX_DEV_URI_H_
