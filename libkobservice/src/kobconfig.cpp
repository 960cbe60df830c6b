// Reading "KOBConfig.xml" and the connect strings made from it.
#include "kobconfig.h"

#include <climits>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <pugixml.hpp>

#include "zuvi/exception.h"

namespace {

// The database type table: names compare exactly, case counts.
const std::map<std::wstring, int>& DatabaseTypes() {
  // Built once, on first use, as a function-local static.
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
  // 0 means unknown; none of the four client codes is 0.
  return found == DatabaseTypes().end() ? 0 : found->second;
}

// Trace: " -42x" skips the blank, takes the sign, reads 42 and ignores "x", giving -42. An
// all-blank text returns current. "x" or a lone "+" returns 0.
int KOBConfig::ParseNumber(const std::wstring& text, int current) {
  std::size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  if (i == text.size()) return current;
  bool negative = false;
  if (text[i] == L'+' || text[i] == L'-') negative = text[i++] == L'-';
  if (i == text.size() || text[i] < L'0' || text[i] > L'9') return 0;
  std::int64_t value = 0;
  for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
    value = value * 10 + (text[i] - L'0');
    // Capping at INT_MAX+1 keeps the int64 from overflowing on long digit runs. It still lets
    // "-2147483648" reach INT_MIN exactly, while "99999999999" ends at INT_MAX.
    if (value > static_cast<std::int64_t>(INT_MAX) + 1)
      value = static_cast<std::int64_t>(INT_MAX) + 1;
  }
  if (negative) return value > INT_MAX ? INT_MIN : -static_cast<int>(value);
  return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

bool KOBConfig::Load(const std::wstring& configDir) {
  // A second Load never rereads the file, even from another directory.
  if (loaded) return true;
  const std::string path = pugi::as_utf8(configDir + L"KOBConfig.xml");
  pugi::xml_document document;
  // Returning before the loop leaves every field as it was.
  if (!document.load_file(path.c_str())) return false;

  for (pugi::xml_node key : document.child("KOBConfig").children()) {
    if (key.type() != pugi::node_element) continue;
    const std::string name = key.name();
    const std::wstring text = pugi::as_wide(key.first_child().value());
    // DBType takes the text before the check, so a refused text stays in DBType while client keeps
    // its previous code.
    if (name == "DBType") {
      DBType = text;
      const int code = ClientOf(text);
      if (code == 0)
        throw ZUVI::UserException(1000, (L"Unknown database type " + text).c_str(), true);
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
      DBMaxInserts = ParseNumber(text, DBMaxInserts);
    } else if (name == "Threads") {
      Threads = ParseNumber(text, Threads);
    } else if (name == "AutoTerminate") {
      AutoTerminate = ParseNumber(text, AutoTerminate);
    } else if (name == "ListenPort") {
      ListenPort = ParseNumber(text, ListenPort);
    } else if (name == "QuoteTableNames") {
      QuoteTableNames = ParseNumber(text, QuoteTableNames);
    } else if (name == "TokenMarkers") {
      // The continue skips only this key; later keys are still read.
      if (IsBlankText(text)) continue;  // like a blank number: left as it was
      const std::optional<TokenMarkers> markers = TokenMarkers::Parse(text);
      if (!markers)
        throw ZUVI::UserException(1001, (L"Invalid TokenMarkers value " + text).c_str(), true);
      tokenMarkers = *markers;
      tokenMarkersConfigured = true;
    }
  }
  // Set only after the whole walk. A throw above leaves loaded false, so a later Load reads the
  // file again.
  loaded = true;
  return true;
}

std::wstring KOBConfig::GetConnectString(const std::wstring& databaseName) const {
  if (client != kSQLite) return DBConnectString;
  std::wstring result = DBConnectString;
  // With DBConnectString "data" and name "sales" the result is "data/sales.zeltodb". With an empty
  // DBConnectString it is "sales.zeltodb".
  if (!result.empty()) result += L'/';
  return result + databaseName + L".zeltodb";
}
