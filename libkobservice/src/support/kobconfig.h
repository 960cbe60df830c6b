// KOBConfig: the service's configuration, read once from "KOBConfig.xml".
//
// The file's root element KOBConfig holds one child element per key; each
// key's text is its first child node's character data (empty without
// content). Names compare exactly; other elements and attributes are
// ignored; a key given twice takes the last value.
//
// A missing file leaves the defaults, with an INFO line naming the path
// looked at. A file that exists but cannot be opened or read, is not
// well-formed XML, or whose root element is not KOBConfig, a number key whose
// text is not a whole number, and a whole number outside its key's range (a
// ListenPort outside 0 to 65535, where 0 lets the system pick a port; the
// int range for the other keys, the 64-bit range for MaxCommitBytes) are
// refused with a ZUVI::UserException 1002 (logged when made) whose text names
// the file, the key and what is wrong ("Configuration file <path>: ListenPort
// \"abc\" is not a whole number", "...: Threads 99999999999 is outside
// -2147483648 to 2147483647"); the reading ends there.
//
// Numbers: blanks around them, an optional sign and decimal digits; a blank
// text leaves the field. The bounds of what clients can make the service hold
// keep their defaults for a number they cannot take: DBMaxConnections,
// MaxOpenDatabases, MaxCommitChanges, MaxCommitBytes and PeerMemoryBudget
// below 1, DBConnectionWait below 0 (0 there means no wait at all).
//
// Two keys refuse bad text with their own codes: DBType naming none of the
// four databases (1000 "Unknown database type " + text) and a malformed
// TokenMarkers (1001 "Invalid TokenMarkers value " + text).
#ifndef LIBKOBSERVICE_SRC_ROOT_KOBCONFIG_H_
#define LIBKOBSERVICE_SRC_ROOT_KOBCONFIG_H_

#include <array>
#include <cstdint>
#include <string>

#include "support/tokenmarkers.h"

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
  // The connections of one application database's pool, leased or idle.
  int DBMaxConnections = 32;
  // How long an operation waits for a free connection of a full pool
  // before it is refused (milliseconds; 0: refused at once).
  int DBConnectionWait = 10000;
  // The application databases open at once; idle ones are closed to make
  // room, beyond that an open is refused.
  int MaxOpenDatabases = 64;
  // What one commit may hold before it is written: changes (labels and
  // values) and bytes of memory (256 MiB).
  int MaxCommitChanges = 8388608;
  std::int64_t MaxCommitBytes = 268435456;
  // What all clients' connections may make the process hold at once (their
  // messages under way, their calls in service, the answers waiting to be
  // written), in MiB: the core's peer memory budget.
  int PeerMemoryBudget = 1024;
  // The digest's marker words, shared with the issuer of tokens; the
  // built-in values until the key TokenMarkers gives others.
  TokenMarkers tokenMarkers = TokenMarkers::BuiltIn();
  bool tokenMarkersConfigured = false;

  // Reads configDir + "KOBConfig.xml" (no separator added). True when the
  // file was read (or had been read before); false when it does not exist,
  // every field unchanged. Throws as the header says.
  bool Load(const std::wstring& configDir);

  // The database kit's connect string for one application database: for
  // SQLite DBConnectString, "/" when that is not empty, the name and
  // ".zeltodb"; for the servers DBConnectString unchanged.
  std::wstring GetConnectString(const std::wstring& databaseName) const;

  // The directory of the SQLite files: DBConnectString in UTF-8, or "."
  // (the working directory) when that is empty.
  std::string SQLiteDirectory() const;

  // The client code of a DBType text ("MySQL", "PostgreSQL", "SQLite",
  // "SQLServer", exactly as written); 0 for any other text.
  static int ClientOf(const std::wstring& dbType);

  // What a number key's text holds: nothing but blanks, a whole number
  // (`value`), a whole number beyond the 64-bit range, or something else.
  struct Number {
    enum Kind { kBlank, kWhole, kBeyond, kNotWhole } kind = kBlank;
    std::int64_t value = 0;
  };
  static Number ParseNumber(const std::wstring& text);
};

#endif  // LIBKOBSERVICE_SRC_ROOT_KOBCONFIG_H_
