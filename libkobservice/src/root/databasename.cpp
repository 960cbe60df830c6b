// Refusing application database names that would escape their own file or
// schema.
#include "root/databasename.h"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

#include <sys/stat.h>

#include <log4cxx/logger.h>

#include "common/logtext.h"
#include "common/unicode.h"
#include "kobinterface/errorcodes.h"
#include "zuvi/exception.h"

namespace {

const log4cxx::LoggerPtr& Logger() {
  static const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("KOBService.KOB");
  return logger;
}

// C0 controls, DEL and the C1 range 0x80–0x9F.
bool IsControl(wchar_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// ASCII letters folded to lower case; other characters unchanged.
std::wstring AsciiLower(const std::wstring& text) {
  std::wstring out = text;
  for (wchar_t& c : out)
    if (c >= L'A' && c <= L'Z') c = c - L'A' + L'a';
  return out;
}

bool IsSystemSchema(const std::wstring& name) {
  static const wchar_t* const kSystemSchemas[] = {
      L"public", L"information_schema", L"pg_catalog", L"mysql",
      L"sys",    L"performance_schema", L"dbo"};
  const std::wstring lower = AsciiLower(name);
  for (const wchar_t* schema : kSystemSchemas)
    if (lower == schema) return true;
  // Any name starting with "pg_" in any ASCII case, such as "PG_Temp", counts as a system schema.
  return lower.compare(0, 3, L"pg_") == 0;
}

// The path with symbolic links resolved, or empty when it does not resolve.
std::string Resolved(const std::string& path) {
  // realpath with a null buffer allocates the result, which std::free releases here.
  std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr), &std::free);
  return resolved ? std::string(resolved.get()) : std::string();
}

// Whether the SQLite file of the name, symbolic links followed, lies inside
// the configured directory. A file that does not exist yet will be made
// there; a dangling link does not resolve.
bool StaysInDirectory(const std::wstring& name, const KOBConfig& config) {
  const std::string dir = config.SQLiteDirectory();
  const std::string file = Common::Unicode::toUtf8(config.GetConnectString(name));
  struct stat status;
  // lstat does not follow the last link. A missing file (ENOENT) is accepted, while any other
  // failure refuses. A dangling link passes lstat but fails to resolve below.
  if (lstat(file.c_str(), &status) != 0) return errno == ENOENT;
  const std::string resolvedDir = Resolved(dir);
  const std::string resolvedFile = Resolved(file);
  if (resolvedDir.empty() || resolvedFile.empty()) return false;
  // The trailing slash keeps a directory "/db" from accepting "/dbx/a.zeltodb"; "/" already ends
  // in one.
  const std::string prefix = resolvedDir == "/" ? resolvedDir : resolvedDir + "/";
  return resolvedFile.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

// Tests run in order and the first problem found is returned; an empty result means the name is
// acceptable.
std::wstring DatabaseNameProblem(const std::wstring& name, const KOBConfig& config) {
  if (name.empty()) return L"the name is empty";
  if (!Common::Unicode::isScalarText(name)) return L"the name holds a value that is no character";
  for (wchar_t c : name) {
    if (c == L'/' || c == L'\\') return L"the name holds a path separator";
    if (IsControl(c)) return L"the name holds a control character";
  }
  // ".." anywhere in the name counts, so "a..b" is refused too.
  if (name.find(L"..") != std::wstring::npos) return L"the name holds \"..\"";
  if (IsSystemSchema(name)) return L"the name is that of a system schema";
  switch (config.client) {
    case KOBConfig::kSQLite:
      // The 8 bytes are ".zeltodb". A 247-byte name gives 255 and passes; a 248-byte name gives
      // 256 and is refused.
      if (Common::Unicode::toUtf8(name).size() + 8 > 255)
        return L"the file name would be longer than 255 bytes";
      if (!StaysInDirectory(name, config))
        return L"the file does not resolve inside the database directory";
      break;
    case KOBConfig::kPostgreSQL:
      if (Common::Unicode::toUtf8(name).size() > 63)
        return L"the schema name would be longer than 63 bytes";
      break;
    case KOBConfig::kMySQL:
      // Counts wchar_t units, not bytes.
      if (name.size() > 64) return L"the database name would be longer than 64 characters";
      break;
    case KOBConfig::kSQLServer:
      // Counts UTF-16 units, so a character outside the Basic Multilingual Plane counts as two.
      if (Common::Unicode::toUtf16(name).size() > 128)
        return L"the schema name would be longer than 128 characters";
      break;
  }
  return std::wstring();
}

void CheckDatabaseName(const std::wstring& name, const KOBConfig& config) {
  const std::wstring problem = DatabaseNameProblem(name, config);
  if (problem.empty()) return;
  LOG4CXX_WARN(Logger(),
               L"Refusing application database name " << Common::logText(name) << L": " << problem);
  // The client gets only the name, not the reason; the reason appears in the log line above.
  throw ZUVI::UserException(kob::error::kDatabaseUnavailable,
                            (L"Invalid application database name " + name).c_str(), false);
}
