// Reading "KOBConfig.xml" and the connect strings made from it.
#include "support/kobconfig.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <log4cxx/logger.h>
#include <pugixml.hpp>

#include "common/unicode.h"
#include "kobinterface/errorcodes.h"
#include "zuvi/exception.h"

namespace {

// A function-local static, so the logger is looked up once, and its first use from any thread is
// initialised only once.
const log4cxx::LoggerPtr& Logger() {
  static const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("KOBService.Config");
  return logger;
}

// Refuses the file: 1002 with a text that names it.
[[noreturn]] void Refuse(const std::string& path, const std::string& reason) {
  // The c_str() of the temporary text stays valid until the end of the full expression, so the
  // exception's constructor reads it while it still exists.
  throw ZUVI::UserException(kob::error::kConfigurationRefused,
                            ("Configuration file " + path + ": " + reason).c_str(), true);
}

// The whole file, or nullopt when it does not exist; refuses one that exists
// but cannot be read.
std::optional<std::string> ReadFile(const std::string& path) {
  // The fclose deleter closes the file on every way out, including the throws of Refuse.
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                             &std::fclose);
  if (!file) {
    // Only ENOENT counts as a missing file. Any other failure to open, such as EACCES, refuses the
    // file.
    if (errno == ENOENT) return std::nullopt;
    Refuse(path, std::string("cannot be opened: ") + std::strerror(errno));
  }
  std::string text;
  char buffer[8192];
  // The file is read in 8 KiB chunks until a read comes back short. That short read is either the
  // end of the file or an error, and ferror below tells them apart. A file of exactly 16384 bytes
  // ends on a third read of 0 bytes.
  for (;;) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
    text.append(buffer, n);
    if (n < sizeof buffer) break;
  }
  if (std::ferror(file.get())) Refuse(path, std::string("cannot be read: ") + std::strerror(errno));
  return text;
}

// "line L, column C" of a byte offset in text.
std::string PlaceOf(const std::string& text, std::ptrdiff_t offset) {
  std::size_t line = 1, column = 1;
  for (std::ptrdiff_t i = 0; i < offset && static_cast<std::size_t>(i) < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// The database type table: names compare exactly, case counts.
const std::map<std::wstring, int>& DatabaseTypes() {
  // The map is built once. Lookups are exact, so "sqlite" is not found.
  static const std::map<std::wstring, int> types = {
      {L"MySQL", KOBConfig::kMySQL},
      {L"PostgreSQL", KOBConfig::kPostgreSQL},
      {L"SQLite", KOBConfig::kSQLite},
      {L"SQLServer", KOBConfig::kSQLServer},
  };
  return types;
}

bool IsBlank(wchar_t c) {
  return c == L' ' || c == L'\t' || c == L'\n' || c == L'\r' || c == L'\v' || c == L'\f';
}

bool IsBlankText(const std::wstring& text) {
  for (wchar_t c : text)
    if (!IsBlank(c)) return false;
  return true;
}

}  // namespace

int KOBConfig::ClientOf(const std::wstring& dbType) {
  const auto found = DatabaseTypes().find(dbType);
  // 0 is none of the four client codes, so it stands for an unknown type.
  return found == DatabaseTypes().end() ? 0 : found->second;
}

KOBConfig::Number KOBConfig::ParseNumber(const std::wstring& text) {
  std::size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  // An empty text, or one made only of blanks, is kBlank.
  if (i == text.size()) return {Number::kBlank, 0};
  bool negative = false;
  // A lone sign such as "-", or a blank between the sign and the digits as in "- 5", leaves no
  // digits after the sign and gives kNotWhole.
  if (text[i] == L'+' || text[i] == L'-') negative = text[i++] == L'-';
  const std::size_t digits = i;
  // Accumulated negative, which reaches the lowest value too.
  std::int64_t value = 0;
  bool beyond = false;
  for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
    const int digit = text[i] - L'0';
    // The check comes before the step, so value*10 - digit never goes below INT64_MIN. The
    // quotient rounds toward zero, which for this negative number is the ceiling of the exact
    // quotient. After overflow the digits are still consumed, so "99999999999999999999x" is
    // kNotWhole, not kBeyond.
    if (value < (INT64_MIN + digit) / 10) beyond = true;
    if (!beyond) value = value * 10 - digit;
  }
  if (i == digits) return {Number::kNotWhole, 0};
  while (i < text.size() && IsBlank(text[i])) ++i;
  // Trailing blanks are allowed, but anything else after the digits is not, so "1.5" and "12 3"
  // are kNotWhole.
  if (i != text.size()) return {Number::kNotWhole, 0};
  // "9223372036854775808" adds up to INT64_MIN but cannot be negated, so it is kBeyond.
  // "-9223372036854775808" comes back as INT64_MIN.
  if (!negative && value == INT64_MIN) beyond = true;
  if (beyond) return {Number::kBeyond, 0};
  return {Number::kWhole, negative ? value : -value};
}

bool KOBConfig::Load(const std::wstring& configDir) {
  // A read that found no file leaves loaded false, so a later call looks for the file again. A
  // refused file throws before loaded is set, and keys before the refused one keep the values they
  // set.
  if (loaded) return true;
  // The directory and the file name are joined as they are, with no separator, and turned into
  // UTF-8 for fopen.
  const std::string path = pugi::as_utf8(configDir + L"KOBConfig.xml");
  const std::optional<std::string> content = ReadFile(path);
  if (!content) {
    LOG4CXX_INFO(Logger(), "No configuration file " << path << ": the defaults apply");
    return false;
  }
  pugi::xml_document document;
  const pugi::xml_parse_result parsed = document.load_buffer(content->data(), content->size());
  if (!parsed)
    Refuse(path, std::string("not well-formed XML at ") + PlaceOf(*content, parsed.offset) + ": " +
                     parsed.description());
  const pugi::xml_node root = document.document_element();
  if (std::strcmp(root.name(), "KOBConfig") != 0)
    Refuse(path, std::string("the root element is ") + root.name() + ", not KOBConfig");

  // A number key's value, refused unless it is a whole number within [low,
  // high]; the refusal quotes the text as written, without its blanks.
  const auto number = [&path](const std::string& name, const std::wstring& text,
                              std::int64_t current, std::int64_t low = INT_MIN,
                              std::int64_t high = INT_MAX) {
    const Number parsed = ParseNumber(text);
    // A blank text keeps the current value, so "<Threads> </Threads>" leaves Threads as it was.
    if (parsed.kind == Number::kBlank) return current;
    if (parsed.kind == Number::kNotWhole)
      Refuse(path, name + " \"" + pugi::as_utf8(text) + "\" is not a whole number");
    // Overflow and a value outside the range give the same refusal. For example, "  99999999999 "
    // for Threads is quoted trimmed: "Threads 99999999999 is outside -2147483648 to 2147483647".
    if (parsed.kind == Number::kBeyond || parsed.value < low || parsed.value > high) {
      std::wstring written = text;
      while (!written.empty() && IsBlank(written.back())) written.pop_back();
      written.erase(0, written.find_first_not_of(L" \t\n\r\v\f"));
      Refuse(path, name + " " + pugi::as_utf8(written) + " is outside " + std::to_string(low) +
                       " to " + std::to_string(high));
    }
    return parsed.value;
  };
  const auto integer = [&number](const std::string& name, const std::wstring& text, int current,
                                 int low = INT_MIN, int high = INT_MAX) {
    // number has already held the value within [low, high], and those bounds are ints, so the cast
    // keeps it.
    return static_cast<int>(number(name, text, current, low, high));
  };
  // A bound of what clients can make the service hold: below `least` it
  // keeps what it was.
  const auto bound = [&integer](const std::string& name, const std::wstring& text, int current,
                                int least = 1) {
    // The int range is still checked, so overflow is refused. Below `least` the old value stays:
    // DBMaxConnections "0" keeps 32, and DBConnectionWait (least 0) takes "0" but keeps its old
    // value for "-1".
    const int value = integer(name, text, current);
    return value < least ? current : value;
  };

  // Comments, text and other nodes that are not elements are skipped. Element names not listed
  // below have no effect. Each key assigns its field, so a later duplicate overwrites an earlier
  // one.
  for (pugi::xml_node key : root.children()) {
    if (key.type() != pugi::node_element) continue;
    const std::string name = key.name();
    // An element with no children reads as empty text. Only the first child node is read.
    const std::wstring text = pugi::as_wide(key.first_child().value());
    if (name == "DBType") {
      // DBType takes the text before it is checked, so an unknown type is already stored when the
      // exception leaves.
      DBType = text;
      const int code = ClientOf(text);
      if (code == 0)
        throw ZUVI::UserException(kob::error::kUnknownDatabaseType,
                                  (L"Unknown database type " + text).c_str(), true);
      client = code;
    } else if (name == "DBConnectString") {
      DBConnectString = text;
    } else if (name == "DBUser") {
      DBUser = text;
    } else if (name == "DBPassword") {
      DBPassword = text;
    } else if (name == "DBStringFieldType") {
      DBStringFieldType = text;
    } else if (name == "DBMaxInserts") {
      DBMaxInserts = integer(name, text, DBMaxInserts);
    } else if (name == "Threads") {
      Threads = integer(name, text, Threads);
    } else if (name == "AutoTerminate") {
      AutoTerminate = integer(name, text, AutoTerminate);
    } else if (name == "ListenPort") {
      // Only this key has a range narrower than int: 0 to 65535.
      ListenPort = integer(name, text, ListenPort, 0, 65535);
    } else if (name == "QuoteTableNames") {
      QuoteTableNames = integer(name, text, QuoteTableNames);
    } else if (name == "DBMaxConnections") {
      DBMaxConnections = bound(name, text, DBMaxConnections);
    } else if (name == "DBConnectionWait") {
      DBConnectionWait = bound(name, text, DBConnectionWait, 0);
    } else if (name == "MaxOpenDatabases") {
      MaxOpenDatabases = bound(name, text, MaxOpenDatabases);
    } else if (name == "MaxCommitChanges") {
      MaxCommitChanges = bound(name, text, MaxCommitChanges);
    } else if (name == "PeerMemoryBudget") {
      PeerMemoryBudget = bound(name, text, PeerMemoryBudget);
    } else if (name == "MaxCommitBytes") {
      // The full 64-bit range is passed, so only overflow is refused. A value below 1, such as
      // "0", keeps the current MaxCommitBytes.
      const std::int64_t value = number(name, text, MaxCommitBytes, INT64_MIN, INT64_MAX);
      if (value >= 1) MaxCommitBytes = value;
    } else if (name == "TokenMarkers") {
      if (IsBlankText(text)) continue;  // like a blank number: left as it was
      const std::optional<TokenMarkers> markers = TokenMarkers::Parse(text);
      if (!markers)
        throw ZUVI::UserException(kob::error::kInvalidTokenMarkers,
                                  (L"Invalid TokenMarkers value " + text).c_str(), true);
      tokenMarkers = *markers;
      tokenMarkersConfigured = true;
    }
  }
  // Set only once every child has been read without a throw.
  loaded = true;
  return true;
}

std::string KOBConfig::SQLiteDirectory() const {
  return DBConnectString.empty() ? std::string(".") : Common::Unicode::toUtf8(DBConnectString);
}

std::wstring KOBConfig::GetConnectString(const std::wstring& databaseName) const {
  // SQLite with DBConnectString "dbs" and the name "sales" gives "dbs/sales.zeltodb". An empty
  // DBConnectString gives "sales.zeltodb".
  if (client != kSQLite) return DBConnectString;
  std::wstring result = DBConnectString;
  if (!result.empty()) result += L'/';
  return result + databaseName + L".zeltodb";
}
