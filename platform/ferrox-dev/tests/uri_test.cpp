// net::URI as a value: parsing into parts, printing, comparison and order.
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "ferrox-dev/runtimeexception.h"
#include "ferrox-dev/uri.h"
#include "testing/logcapture.h"

namespace {

// One input text, the parts FromString must produce, its printed form, and whether the host means
// every interface.
struct ParseCase {
  std::string text;
  std::string scheme, userInfo, host;
  unsigned short port;
  std::string path, query;
  std::string printed;
  bool anyInterface;
};

class UriParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(UriParse, PartsAndPrintedForm) {
  const ParseCase& c = GetParam();
  const net::URI uri = net::URI::FromString(c.text);
  EXPECT_EQ(uri.getScheme(), c.scheme);
  EXPECT_EQ(uri.getUserInfo(), c.userInfo);
  EXPECT_EQ(uri.getHost(), c.host);
  EXPECT_EQ(uri.getPort(), c.port);
  EXPECT_EQ(uri.getPath(), c.path);
  EXPECT_EQ(uri.getQuery(), c.query);
  EXPECT_EQ(uri.ToString(), c.printed);
  EXPECT_EQ(uri.hostIsAnyInterface(), c.anyInterface);
  std::ostringstream printed;
  // Print returns the same stream it was given, so output can be chained.
  EXPECT_EQ(&uri.Print(printed), &printed);
  EXPECT_EQ(printed.str(), c.printed);
  // The printed form parses back to an equal URI.
  EXPECT_EQ(net::URI::FromString(c.printed), uri);
}

// Worked: the value is 10^304 + 1234, and 10^304 = 2^304 * 5^304 is a multiple of 65536, so the
// low 16 bits are 1234.
const std::string kManyDigits = "1" + std::string(300, '0') + "1234";

INSTANTIATE_TEST_SUITE_P(
    Cases, UriParse,
    ::testing::Values(
        // text, scheme, user info, host, port, path, query, printed, any
        ParseCase{"tcp://host:19999/path/x?id=7", "tcp", "", "host", 19999, "/path/x", "id=7",
                  "tcp://host:19999/path/x?id=7", false},
        ParseCase{"://x", "", "", "x", 0, "", "", "://x", false},
        ParseCase{"tcp://", "tcp", "", "", 0, "", "", "tcp://", true},
        ParseCase{"tcp://:19999", "tcp", "", "", 19999, "", "", "tcp://:19999", true},
        ParseCase{"tcp://*:1", "tcp", "", "*", 1, "", "", "tcp://*:1", true},
        ParseCase{"tcp:// *:1", "tcp", "", " *", 1, "", "", "tcp:// *:1", false},
        ParseCase{"tcp://**", "tcp", "", "**", 0, "", "", "tcp://**", false},
        ParseCase{"Tcp://H", "Tcp", "", "H", 0, "", "", "Tcp://H", false},
        // Port texts read like atoi, cut to 16 bits.
        ParseCase{"tcp://h:abc", "tcp", "", "h", 0, "", "", "tcp://h", false},
        ParseCase{"tcp://h:", "tcp", "", "h", 0, "", "", "tcp://h", false},
        ParseCase{"tcp://h:70000", "tcp", "", "h", 4464, "", "", "tcp://h:4464", false},
        ParseCase{"tcp://h:-1", "tcp", "", "h", 65535, "", "", "tcp://h:65535", false},
        ParseCase{"tcp://h:80x", "tcp", "", "h", 80, "", "", "tcp://h:80", false},
        ParseCase{"tcp://h: +8", "tcp", "", "h", 8, "", "", "tcp://h:8", false},
        ParseCase{"tcp://h:0", "tcp", "", "h", 0, "", "", "tcp://h", false},
        ParseCase{"tcp://h:4294967297", "tcp", "", "h", 1, "", "", "tcp://h:1", false},
        ParseCase{"tcp://h:99999999999999999999", "tcp", "", "h", 65535, "", "", "tcp://h:65535",
                  false},
        ParseCase{"tcp://h:" + kManyDigits, "tcp", "", "h", 1234, "", "", "tcp://h:1234", false},
        ParseCase{"tcp://h:-65537", "tcp", "", "h", 65535, "", "", "tcp://h:65535", false},
        // IPv6 and brackets.
        ParseCase{"tcp://[::1]:8080", "tcp", "", "::1", 8080, "", "", "tcp://[::1]:8080", false},
        ParseCase{"tcp://[::1]", "tcp", "", "::1", 0, "", "", "tcp://[::1]", false},
        ParseCase{"tcp://::1", "tcp", "", "", 0, "", "", "tcp://", true},
        ParseCase{"tcp://x[fe80::1]y:5/p", "tcp", "", "fe80::1", 5, "/p", "", "tcp://[fe80::1]:5/p",
                  false},
        ParseCase{"tcp://]a[:5", "tcp", "", "]a[", 5, "", "", "tcp://]a[:5", false},
        // Path and query.
        ParseCase{"tcp://h?q", "tcp", "", "h", 0, "", "q", "tcp://h?q", false},
        ParseCase{"tcp://h/?1", "tcp", "", "h", 0, "/", "1", "tcp://h/?1", false},
        ParseCase{"tcp://h/p?a?b#c", "tcp", "", "h", 0, "/p", "a?b#c", "tcp://h/p?a?b#c", false},
        ParseCase{"tcp://h/p#f", "tcp", "", "h", 0, "/p#f", "", "tcp://h/p#f", false},
        ParseCase{"tcp://h:0/p?", "tcp", "", "h", 0, "/p", "", "tcp://h/p", false},
        ParseCase{"tcp://h/p://x", "tcp", "", "h", 0, "/p://x", "", "tcp://h/p://x", false},
        // User info.
        ParseCase{"tcp://u@h:1", "tcp", "u", "h", 1, "", "", "tcp://u@h:1", false},
        ParseCase{"tcp://u@v@h", "tcp", "u", "v@h", 0, "", "", "tcp://u@v@h", false},
        ParseCase{"tcp://u@[::1]:2/?-1", "tcp", "u", "::1", 2, "/", "-1", "tcp://u@[::1]:2/?-1",
                  false}));

// Each text lacks "://" and must throw. Each exception logs once at WARN, so five texts leave five
// lines.
TEST(UriParse, TextWithoutSchemeSeparatorThrowsAndLogsOnce) {
  kobtest::LogCapture runtime("ferrox.net.RuntimeException", log4cxx::Level::getWarn());
  for (const char* text : {"", "ab", "tcp:/h", "tcp//h", "tcp:\\\\h"}) {
    SCOPED_TRACE(text);
    try {
      net::URI::FromString(text);
      ADD_FAILURE() << "no exception";
    } catch (const net::RuntimeException& e) {
      EXPECT_STREQ(e.what(), "unable to find scheme");
    }
  }
  EXPECT_EQ(runtime.lines().size(), 5u);
}

// b is a copy, so its setters must leave a untouched. A host with ':' comes back bracketed in both
// ToString and getAuthority.
TEST(UriValue, CopiesAreIndependentAndSettersReplaceParts) {
  net::URI a = net::URI::FromString("tcp://u@h:1/p?q");
  net::URI b(a);
  b.setScheme("udp");
  b.setUserInfo("");
  b.setHost("fe80::2");
  b.setPort(7);
  b.setPath("/r");
  b.setQuery("-1");
  EXPECT_EQ(a.ToString(), "tcp://u@h:1/p?q");
  EXPECT_EQ(b.ToString(), "udp://[fe80::2]:7/r?-1");
  EXPECT_EQ(b.getAuthority(), "[fe80::2]:7");

  // After the assignment a owns its own parts, so changing b's host afterwards must not show in a.
  a = b;
  b.setHost("other");
  EXPECT_EQ(a.getHost(), "fe80::2");
  a = a;
  EXPECT_EQ(a.ToString(), "udp://[fe80::2]:7/r?-1");

  // A default URI has every part empty and port 0, so it prints as "://" and its empty host means
  // every interface.
  const net::URI empty;
  EXPECT_EQ(empty.ToString(), "://");
  EXPECT_EQ(empty.getPort(), 0);
  EXPECT_TRUE(empty.hostIsAnyInterface());
}

// 8080 is 0x1f90. Print uses the caller's stream together with its hex flag, while ToString writes
// to a fresh stream in decimal.
TEST(UriValue, PrintUsesTheStreamsNumberFormat) {
  const net::URI uri = net::URI::FromString("tcp://h:8080/p");
  std::ostringstream hex;
  hex << std::hex;
  uri.Print(hex);
  EXPECT_EQ(hex.str(), "tcp://h:1f90/p");
  EXPECT_EQ(uri.ToString(), "tcp://h:8080/p");  // a fresh stream
}

// Two texts, whether they parse to equal URIs, and whether a orders before b.
struct OrderCase {
  std::string a, b;
  bool equal;
  bool aBeforeB;
};

class UriOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(UriOrder, EqualityAndOrderAgree) {
  const OrderCase& c = GetParam();
  const net::URI a = net::URI::FromString(c.a);
  const net::URI b = net::URI::FromString(c.b);
  EXPECT_EQ(a == b, c.equal);
  EXPECT_EQ(a != b, !c.equal);
  EXPECT_EQ(a < b, c.aBeforeB);
  // b < a must hold exactly when the URIs differ and a is not first, so == and < describe one
  // consistent order.
  EXPECT_EQ(b < a, !c.equal && !c.aBeforeB);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UriOrder,
    ::testing::Values(OrderCase{"tcp://h:0/p", "tcp://h/p", true, false},
                      OrderCase{"tcp://h/p?", "tcp://h/p", true, false},
                      OrderCase{"TCP://h", "tcp://h", false, true},
                      OrderCase{"a://z", "b://a", false, true},              // scheme first
                      OrderCase{"tcp://a/z", "tcp://b/a", false, true},      // then authority
                      OrderCase{"tcp://h/a?z", "tcp://h/b?a", false, true},  // then path
                      OrderCase{"tcp://h/p?a", "tcp://h/p?b", false, true},  // then query
                      OrderCase{"tcp://h/p", "tcp://h/pp", false, true},     // prefix first
                      OrderCase{"tcp://h:1", "tcp://h:2", false, true},
                      OrderCase{"tcp://h", "tcp://u@h", false, true},
                      OrderCase{"tcp://[::1]", "tcp://::1", false, false},
                      // Bytes compare unsigned: 0x80 sorts after 'a'.
                      OrderCase{"tcp://h/a", "tcp://h/\x80", false, true}));

}  // namespace
