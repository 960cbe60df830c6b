// KOBConfig: the service's configuration, read once from "KOBConfig.xml".
//
// The file's element KOBConfig holds one child element per key; each key's
// text is its first child node's character data (empty without content).
// Names compare exactly; other elements, attributes and everything outside
// KOBConfig are ignored; a key given twice takes the last value. A missing
// or unparsable file leaves the defaults.
//
// Numbers read like a formatted int extraction: blanks skipped, an optional
// sign and decimal digits, the rest ignored; no number gives 0, a value
// beyond the int range the nearest limit, a blank text leaves the field.
//
// Two keys refuse bad text with a ZUVI::UserException (logged when made),
// which ends the reading: DBType naming none of the four databases (1000
// "Unknown database type " + text) and a malformed TokenMarkers (1001
// "Invalid TokenMarkers value " + text).
#ifndef LIBKOBSERVICE_SRC_KOBCONFIG_H_
#define LIBKOBSERVICE_SRC_KOBCONFIG_H_

#include <array>
#include <cstdint>
#include <string>

#include "tokenmarkers.h"

struct KOBConfig {
  // The database kit's client codes of the four database types.
  static constexpr int kSQLServer = 3;
  static constexpr int kMySQL = 9;
  static constexpr int kPostgreSQL = 10;
  static constexpr int kSQLite = 11;

  bool loaded = false;  // true once the file was read to its end
  std::wstring DBType;
  std::wstring DBConnectString;
  std::wstring DBUser;
  std::wstring DBPassword;  // handed to the database kit, never logged
  std::wstring DBStringFieldType = L"text";
  int client = kSQLite;
  int Threads = 0;
  int DBMaxInserts = 1;
  int AutoTerminate = 0;
  int ListenPort = 19999;
  int QuoteTableNames = 1;
  // The digest's marker words, shared with the issuer of tokens; the
  // built-in values until the key TokenMarkers gives others.
  TokenMarkers tokenMarkers = TokenMarkers::BuiltIn();
  bool tokenMarkersConfigured = false;

  // Reads configDir + "KOBConfig.xml" (no separator added). True when the
  // file was read (or had been read before); false when it cannot be opened
  // or parsed, every field unchanged. Throws as the header says.
  bool Load(const std::wstring& configDir);

  // The database kit's connect string for one application database: for
  // SQLite DBConnectString, "/" when that is not empty, the name and
  // ".zeltodb"; for the servers DBConnectString unchanged.
  std::wstring GetConnectString(const std::wstring& databaseName) const;

  // The client code of a DBType text ("MySQL", "PostgreSQL", "SQLite",
  // "SQLServer", exactly as written); 0 for any other text.
  static int ClientOf(const std::wstring& dbType);

  // The int a number text gives, or `current` for a blank text.
  static int ParseNumber(const std::wstring& text, int current);
};

#endif  // LIBKOBSERVICE_SRC_KOBCONFIG_H_
