// net::URI as a value: parsing, printing, the parts, comparison and order.
// The conversions to and from socket addresses are in uriresolve.cpp.
#include <sstream>

#include "ferrox-dev/runtimeexception.h"
#include "ferrox-dev/uri.h"
#include "uriimpl.h"

namespace net {

// Traced: "70000" steps through 7, 70, 700, 7000 and 70000, and the last step masks to 70000 -
// 65536 = 4464. "-1" reads 1 and becomes 0x10000 - 1 = 65535. "abc" or an empty text stops before
// any digit and gives 0.
unsigned short portFromText(const char* text) {
  const char* p = text;
  // Skips the six blank characters that atoi skips in the C locale, so " +8" reads as 8.
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r') {
    ++p;
  }
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  // Unsigned arithmetic wraps modulo 2^16 and so keeps exactly the low 16
  // bits of the value, however many digits follow.
  unsigned int value = 0;
  while (*p >= '0' && *p <= '9') {
    value = (value * 10u + static_cast<unsigned int>(*p - '0')) & 0xFFFFu;
    ++p;
  }
  // Negation modulo 2^16: "-65537" keeps 1 and gives 65535, while "-0" gives 0x10000, which masks
  // back to 0.
  if (negative) value = (0x10000u - value) & 0xFFFFu;
  return static_cast<unsigned short>(value);
}

namespace {

// Splits the authority into user info, host and port (see FromString).
void parseAuthority(const std::string& authority, std::string* userInfo, std::string* host,
                    unsigned short* port) {
  std::string hostPart = authority;
  // Only the first '@' splits, so "u@v@h" keeps user info "u" and host "v@h". Without an '@' the
  // user info is left as it was.
  const std::string::size_type at = authority.find('@');
  if (at != std::string::npos) {
    *userInfo = authority.substr(0, at);
    hostPart = authority.substr(at + 1);
  }

  const std::string::size_type left = hostPart.find('[');
  const std::string::size_type right = hostPart.find(']');
  // Brackets count only when a '[' comes before a ']'. Text around them is dropped, and the port
  // is read after the first ':' that follows the ']', so "x[fe80::1]y:5" gives host fe80::1 and
  // port 5.
  if (left != std::string::npos && right != std::string::npos && left < right) {
    *host = hostPart.substr(left + 1, right - left - 1);
    const std::string::size_type colon = hostPart.find(':', right);
    if (colon != std::string::npos) {
      *port = portFromText(hostPart.c_str() + colon + 1);
    }
    return;
  }
  // Without brackets the first ':' ends the host, so an unbracketed "::1" leaves an empty host and
  // the port text ":1", which has no leading digits and reads as 0.
  const std::string::size_type colon = hostPart.find(':');
  if (colon != std::string::npos) {
    *host = hostPart.substr(0, colon);
    *port = portFromText(hostPart.c_str() + colon + 1);
  } else {
    *host = hostPart;
  }
}

// Writes the rendered authority piece by piece, so the stream's own number
// formatting applies to the port.
void writeAuthority(std::ostream& out, const std::string& userInfo, const std::string& host,
                    unsigned short port) {
  if (!userInfo.empty()) out << userInfo << '@';
  // A host that holds a ':' is bracketed, so parsing the printed form splits at the port colon and
  // not inside the host.
  if (host.find(':') != std::string::npos) {
    out << '[' << host << ']';
  } else {
    out << host;
  }
  // Port 0 is not printed, so "h:0" and "h" render, and therefore compare, the same.
  if (port != 0) out << ':' << port;
}

}  // namespace

URI::URI() : impl_(new Impl) {}

URI::URI(const URI& other) : impl_(new Impl(*other.impl_)) {}

URI::URI(const Impl& parts) : impl_(new Impl(parts)) {}

// The copy is made before impl_ is replaced, so self-assignment works and a failing allocation
// leaves this URI unchanged.
URI& URI::operator=(const URI& other) {
  std::unique_ptr<Impl> copy(new Impl(*other.impl_));
  impl_ = std::move(copy);
  return *this;
}

URI::~URI() = default;

URI URI::FromString(const std::string& text) {
  LOG4CXX_TRACE(uriLogger(), "FromString");
  // The scheme is all text before the first "://" and may be empty; any later "://" stays in the
  // path.
  const std::string::size_type schemeEnd = text.find("://");
  if (schemeEnd == std::string::npos) {
    throw RuntimeException("unable to find scheme", true);
  }
  Impl parts;
  parts.scheme = text.substr(0, schemeEnd);

  const std::string::size_type authorityStart = schemeEnd + 3;
  // The authority runs to the first '/' or '?' after the scheme, or to the end of the text.
  const std::string::size_type authorityEnd = text.find_first_of("/?", authorityStart);
  const std::string authority = text.substr(authorityStart, authorityEnd == std::string::npos
                                                                ? std::string::npos
                                                                : authorityEnd - authorityStart);

  if (authorityEnd != std::string::npos) {
    if (text[authorityEnd] == '/') {
      // The path runs to its first '?'. Everything after it is query, including any further '?'
      // and any '#'; '#' is never special.
      const std::string::size_type question = text.find('?', authorityEnd);
      if (question == std::string::npos) {
        parts.path = text.substr(authorityEnd);
      } else {
        parts.path = text.substr(authorityEnd, question - authorityEnd);
        parts.query = text.substr(question + 1);
      }
    } else {
      // A '?' straight after the authority gives a query with an empty path.
      parts.query = text.substr(authorityEnd + 1);
    }
  }

  parseAuthority(authority, &parts.userInfo, &parts.host, &parts.port);
  return URI(parts);
}

std::string URI::ToString() const {
  std::ostringstream out;
  Print(out);
  return out.str();
}

std::ostream& URI::Print(std::ostream& stream) const {
  stream << impl_->scheme << "://";
  writeAuthority(stream, impl_->userInfo, impl_->host, impl_->port);
  stream << impl_->path;
  if (!impl_->query.empty()) stream << '?' << impl_->query;
  return stream;
}

// Builds the rendered authority, which the comparisons use instead of the raw user info, host and
// port.
std::string URI::getAuthority() const {
  std::ostringstream out;
  writeAuthority(out, impl_->userInfo, impl_->host, impl_->port);
  return out.str();
}
std::string URI::getScheme() const { return impl_->scheme; }
std::string URI::getUserInfo() const { return impl_->userInfo; }
std::string URI::getHost() const { return impl_->host; }
unsigned short URI::getPort() const { return impl_->port; }
std::string URI::getPath() const { return impl_->path; }
std::string URI::getQuery() const { return impl_->query; }

void URI::setScheme(const std::string& scheme) { impl_->scheme = scheme; }
void URI::setUserInfo(const std::string& userInfo) { impl_->userInfo = userInfo; }
void URI::setHost(const std::string& host) { impl_->host = host; }
void URI::setPort(const unsigned short& port) { impl_->port = port; }
void URI::setPath(const std::string& path) { impl_->path = path; }
void URI::setQuery(const std::string& query) { impl_->query = query; }

// Compares the rendered authority, so parts that render the same are equal even when they were set
// differently.
bool URI::operator==(const URI& other) const {
  return impl_->query == other.impl_->query && impl_->path == other.impl_->path &&
         getAuthority() == other.getAuthority() && impl_->scheme == other.impl_->scheme;
}

bool URI::operator!=(const URI& other) const { return !(*this == other); }

// std::string compares through char_traits<char>, which orders characters
// as unsigned bytes, a proper prefix first.
bool URI::operator<(const URI& other) const {
  // Orders by scheme, then rendered authority, then path, then query. These are the same parts and
  // forms that == uses, so two URIs are equal exactly when neither orders before the other.
  if (impl_->scheme != other.impl_->scheme) {
    return impl_->scheme < other.impl_->scheme;
  }
  const std::string authority = getAuthority();
  const std::string otherAuthority = other.getAuthority();
  if (authority != otherAuthority) return authority < otherAuthority;
  if (impl_->path != other.impl_->path) return impl_->path < other.impl_->path;
  return impl_->query < other.impl_->query;
}

// True only for an empty host or exactly "*"; " *" and "**" are ordinary hosts.
bool URI::hostIsAnyInterface() const { return impl_->host.empty() || impl_->host == "*"; }

}  // namespace net
