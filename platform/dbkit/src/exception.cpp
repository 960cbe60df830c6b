// dbkit::Exception and the helpers that raise it; also the back-end
// interface's defaults.
#include "dbkit/exception.h"

#include "backend.h"
#include "common/unicode.h"

namespace dbkit {

Exception::Exception(std::wstring message, std::vector<std::wstring> nested, ErrorKind kind)
    : message_(std::move(message)), nested_(std::move(nested)), kind_(kind) {
  // Built once here, so what() can be noexcept and its pointer stays valid as long as the object.
  what_ = Common::Unicode::toUtf8(fullText());
}

Exception::Exception(const Exception&) = default;
Exception& Exception::operator=(const Exception&) = default;
Exception::~Exception() = default;

std::wstring Exception::fullText() const {
  // E.g. message "a" with nested {"b", "c"} gives "a\nb\nc".
  std::wstring text = message_;
  for (const auto& line : nested_) {
    text += L'\n';
    text += line;
  }
  return text;
}

const char* Exception::what() const noexcept { return what_.c_str(); }

namespace detail {

void throwError(const std::string& message, const std::vector<std::string>& nested,
                ErrorKind kind) {
  std::vector<std::wstring> wide;
  // Every text is converted from UTF-8 to wide before the Exception is built.
  for (const auto& n : nested) wide.push_back(Common::Unicode::fromUtf8(n));
  throw Exception(Common::Unicode::fromUtf8(message), std::move(wide), kind);
}

ErrorKind kindOfSqlState(const std::string& state) {
  // Exact string comparison: the state must be the five characters as given.
  if (state == "40001") return ErrorKind::SerializationFailure;
  if (state == "40P01") return ErrorKind::Deadlock;
  // lock_not_available: a lock wait that lock_timeout ended, which the
  // concurrent transaction's end would have let pass (as MySQL's 1205).
  if (state == "55P03") return ErrorKind::Deadlock;
  if (state == "23505") return ErrorKind::UniqueViolation;
  return ErrorKind::Other;
}

StatementImpl::~StatementImpl() = default;

void StatementImpl::queue(const std::vector<const Value*>& values) {
  // Runs synchronously and closes the result at once, so any error is thrown by the queue call
  // itself and the default flush finds nothing to wait for.
  execute(values, false);
  closeResult();
}

void StatementImpl::flush() {}

ConnectionImpl::~ConnectionImpl() = default;

bool splitServerAddress(const std::string& s, std::string& host, std::string& port,
                        std::string& database) {
  size_t at = s.find('@');
  std::string address = s.substr(0, at);
  database = at == std::string::npos ? std::string() : s.substr(at + 1);
  host.clear();
  port.clear();
  // E.g. "db1:5432@sales" gives host "db1", port "5432", database "sales" and true; "/tmp@x" gives
  // host "/tmp" with no port.
  if (!address.empty() && address[0] == '/') {
    host = address;  // socket path: no port
  } else if (!address.empty() && address[0] == '[') {
    size_t close = address.find(']');
    // "[::1]:5433" gives host "::1" and port "5433"; without ']' the host is everything after '['.
    host = address.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    if (close != std::string::npos && close + 1 < address.size() && address[close + 1] == ':')
      port = address.substr(close + 2);
  } else {
    // Without a ':' the whole address is the host and the port stays empty.
    size_t colon = address.rfind(':');
    host = address.substr(0, colon);
    if (colon != std::string::npos) port = address.substr(colon + 1);
  }
  return at != std::string::npos;
}

}  // namespace detail
}  // namespace dbkit
