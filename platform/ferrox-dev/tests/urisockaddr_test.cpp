// net::URI and socket addresses: round trips through the resolver, numeric
// and named hosts of socket addresses, resolution errors and the thread's
// last socket error. Only numeric hosts, the wildcard and names under the
// reserved ".invalid" domain are used, so no network is needed.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ferrox-dev/runtimeexception.h"
#include "ferrox-dev/socketerror.h"
#include "ferrox-dev/uri.h"
#include "testing/logcapture.h"

namespace {

// Each case is a URI text that must come back unchanged from the round trip, so every text here is
// already in the exact form that ToString prints.
class UriSocketAddressRoundTrip : public ::testing::TestWithParam<const char*> {};

TEST_P(UriSocketAddressRoundTrip, GivesAnEqualUri) {
  const net::URI uri = net::URI::FromString(GetParam());
  net::URI::SocketAddress address;
  // Sets a non-zero value first, so that the check after ToSockAddress proves a successful
  // resolution reset the thread's error to 0 rather than finding an old 0 left there.
  net::setLastSocketError(-1);
  uri.ToSockAddress(address, false);
  EXPECT_EQ(net::getLastSocketError(), 0);
  ASSERT_FALSE(address.empty());

  // A socket address carries no scheme, so the original one is passed back in; that is what lets
  // `back` compare equal to `uri`.
  const net::URI back = net::URI::FromSockAddress(address, uri.getScheme().c_str());
  EXPECT_EQ(back, uri);
  EXPECT_EQ(back.ToString(), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Cases, UriSocketAddressRoundTrip,
                         ::testing::Values("tcp://127.0.0.1:8080", "udp://10.1.2.3:1",
                                           "tcp://[::1]:8080", "tcp://[fe80::1234:5678]:65535"));

// A second ToSockAddress into the same address replaces its list instead of adding to it, so only
// the IPv6 entry is printed. After reset, an empty address gives the scheme followed by "://" with
// no host or port.
TEST(UriSocketAddress, ResolvingAgainReplacesTheList) {
  net::URI::SocketAddress address;
  net::URI::FromString("tcp://127.0.0.1:1").ToSockAddress(address, false);
  net::URI::FromString("tcp://[::1]:2").ToSockAddress(address, false);
  EXPECT_EQ(net::URI::FromSockAddress(address, "tcp").ToString(), "tcp://[::1]:2");
  address.reset();
  EXPECT_TRUE(address.empty());
  EXPECT_EQ(net::URI::FromSockAddress(address, "tcp").ToString(), "tcp://");
}

// The scheme test is case sensitive ("TCP" fails) and rejects an empty scheme. With the second
// argument true, the same URIs resolve. Each of the three rejections logs one warning on the
// RuntimeException logger, which is why exactly three lines are expected.
TEST(UriSocketAddress, SchemeMustBeTcpOrUdpUnlessAnyIsAllowed) {
  kobtest::LogCapture runtime("ferrox.net.RuntimeException", log4cxx::Level::getWarn());
  for (const char* text : {"TCP://127.0.0.1:1", "http://127.0.0.1:1", "://127.0.0.1:1"}) {
    SCOPED_TRACE(text);
    const net::URI uri = net::URI::FromString(text);
    net::URI::SocketAddress address;
    try {
      uri.ToSockAddress(address, false);
      ADD_FAILURE() << "no exception";
    } catch (const net::RuntimeException& e) {
      EXPECT_STREQ(e.what(), "invalid scheme");
    }
    // A rejected scheme leaves the address empty, so the scheme is checked before any resolution.
    EXPECT_TRUE(address.empty());
    uri.ToSockAddress(address, true);
    EXPECT_FALSE(address.empty());
  }
  ASSERT_EQ(runtime.lines().size(), 3u);
  EXPECT_EQ(runtime.lines()[0].message, "invalid scheme");
}

// Names under ".invalid" never resolve. The resolver's code is kept as the thread's last socket
// error, so gai_strerror of that code rebuilds the exact exception text.
TEST(UriSocketAddress, UnresolvableHostThrowsWithTheSystemText) {
  kobtest::LogCapture runtime("ferrox.net.RuntimeException", log4cxx::Level::getWarn());
  const net::URI uri = net::URI::FromString("tcp://no-such-host.invalid:80");
  net::URI::SocketAddress address;
  net::URI::FromString("tcp://127.0.0.1:5").ToSockAddress(address, false);
  try {
    uri.ToSockAddress(address, false);
    FAIL() << "no exception";
  } catch (const net::RuntimeException& e) {
    const int code = net::getLastSocketError();
    EXPECT_NE(code, 0);
    EXPECT_EQ(std::string(e.what()),
              std::string("Error resolving hostname no-such-host.invalid: ") + gai_strerror(code));
  }
  // The address keeps what it held.
  EXPECT_EQ(net::URI::FromSockAddress(address, "tcp").ToString(), "tcp://127.0.0.1:5");
  // resolveToIPAddresses fails the same way. With two exceptions, two warnings are logged, hence
  // the count of 2.
  EXPECT_THROW(uri.resolveToIPAddresses(), net::RuntimeException);
  EXPECT_EQ(runtime.lines().size(), 2u);
}

// resolveToIPAddresses keeps only the scheme, host and port, dropping user info, path and query.
// It also accepts the scheme "x", which ToSockAddress with false would reject.
TEST(UriSocketAddress, ResolveToIPAddressesKeepsSchemeAndPort) {
  EXPECT_EQ(net::URI::FromString("x://u@127.0.0.1:9/p?q").resolveToIPAddresses(),
            std::vector<net::URI>{net::URI::FromString("x://127.0.0.1:9")});
  EXPECT_EQ(net::URI::FromString("tcp://[::1]:7").resolveToIPAddresses(),
            std::vector<net::URI>{net::URI::FromString("tcp://[::1]:7")});

  // The wildcard host asks for the passive addresses of every family.
  for (const char* text : {"tcp://:5", "tcp://*:5"}) {
    SCOPED_TRACE(text);
    const std::vector<net::URI> all = net::URI::FromString(text).resolveToIPAddresses();
    ASSERT_FALSE(all.empty());
    for (const net::URI& one : all) {
      // Which families come back depends on the machine, so only the wildcard values of each
      // family are checked, not their number.
      EXPECT_TRUE(one.getHost() == "0.0.0.0" || one.getHost() == "::") << one.getHost();
      EXPECT_EQ(one.getPort(), 5);
      EXPECT_EQ(one.getScheme(), "tcp");
    }
  }
}

// Builds an IPv6 socket address with the port in network byte order. The result of inet_pton is
// not checked, so every text passed here is a valid literal.
sockaddr_in6 ipv6(const char* text, unsigned short port) {
  sockaddr_in6 address = {};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(port);
  inet_pton(AF_INET6, text, &address.sin6_addr);
  return address;
}

sockaddr_in ipv4(const char* text, unsigned short port) {
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  inet_pton(AF_INET, text, &address.sin_addr);
  return address;
}

// With numeric true, IPv4-mapped addresses print in dotted IPv4 form and no socket error is
// recorded. With false, the loopback addresses are looked up and come back as "localhost".
TEST(UriFromSockAddr, NumericAndNamedHosts) {
  sockaddr_in6 mapped = ipv6("::ffff:127.0.0.1", 5);
  sockaddr_in6 loop6 = ipv6("::1", 6);
  sockaddr_in loop4 = ipv4("127.0.0.1", 7);
  sockaddr_in6 other = ipv6("::ffff:10.20.30.40", 8);
  auto uri = [](auto& address, bool numeric) {
    return net::URI::FromSockAddr(reinterpret_cast<sockaddr*>(&address), sizeof(address), numeric,
                                  "tcp");
  };

  EXPECT_EQ(uri(mapped, true).ToString(), "tcp://127.0.0.1:5");
  EXPECT_EQ(uri(loop6, true).ToString(), "tcp://[::1]:6");
  EXPECT_EQ(uri(loop4, true).ToString(), "tcp://127.0.0.1:7");
  EXPECT_EQ(uri(other, true).ToString(), "tcp://10.20.30.40:8");
  EXPECT_EQ(net::getLastSocketError(), 0);

  EXPECT_EQ(uri(mapped, false).ToString(), "tcp://localhost:5");
  EXPECT_EQ(uri(loop6, false).ToString(), "tcp://localhost:6");
  EXPECT_EQ(uri(loop4, false).ToString(), "tcp://localhost:7");
  // Without a known name the host stays numeric, without the mapped prefix.
  const net::URI named = uri(other, false);
  EXPECT_EQ(named.getPort(), 8);
  // rfind with position 0 is a prefix test: the named host must not start with "::ffff:".
  EXPECT_EQ(named.getHost().rfind("::ffff:", 0), std::string::npos);
}

TEST(UriFromSockAddr, WildcardGivesThisHostsName) {
  sockaddr_in any4 = ipv4("0.0.0.0", 1);
  sockaddr_in6 any6 = ipv6("::", 2);
  for (sockaddr* address :
       {reinterpret_cast<sockaddr*>(&any4), reinterpret_cast<sockaddr*>(&any6)}) {
    const net::URI uri = net::URI::FromSockAddr(
        address, address->sa_family == AF_INET ? sizeof(any4) : sizeof(any6), false, "tcp");
    EXPECT_FALSE(uri.getHost().empty());
    EXPECT_NE(uri.getHost(), "0.0.0.0");
    EXPECT_NE(uri.getHost(), "::");
  }
}

TEST(UriFromSockAddr, UnreadableAddressGivesNoHostAndRecordsTheError) {
  // A length too short for the family, and a family the resolver lacks.
  sockaddr_in6 cut = ipv6("::1", 6);
  sockaddr_storage unknown = {};
  unknown.ss_family = AF_APPLETALK;
  const struct {
    sockaddr* address;
    uint64_t length;
  } cases[] = {{reinterpret_cast<sockaddr*>(&cut), sizeof(sockaddr_in)},
               {reinterpret_cast<sockaddr*>(&unknown), sizeof(unknown)}};
  for (const auto& c : cases) {
    // Resets the error to 0 on every round, so the non-zero check shows that this case set it.
    net::setLastSocketError(0);
    const net::URI uri = net::URI::FromSockAddr(c.address, c.length, true, "tcp");
    EXPECT_NE(net::getLastSocketError(), 0);
    EXPECT_EQ(uri.ToString(), "tcp://");
    // A null scheme prints as an empty scheme, giving just "://".
    EXPECT_EQ(net::URI::FromSockAddr(c.address, c.length, false, nullptr).ToString(), "://");
  }
}

// The last socket error is per thread: a new thread starts at 0, and its reading leaves the main
// thread's value untouched.
TEST(SocketError, IsPerThread) {
  net::setLastSocketError(EAI_NONAME);
  int seen = -1;
  std::thread([&seen] { seen = net::getLastSocketError(); }).join();
  EXPECT_EQ(seen, 0);
  EXPECT_EQ(net::getLastSocketError(), EAI_NONAME);
}

}  // namespace
