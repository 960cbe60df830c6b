// The SQL dialect functions of ApplicationDatabaseTemplate: types, quoting,
// name truncation and the statements whose text depends on the database.
#include <cwctype>

#include "kobdb/applicationdatabasetemplate.h"
#include "nametruncation.h"

namespace {

constexpr int kSQLServer = dbkit::SQLServerClient;
constexpr int kMySQL = dbkit::MySQLClient;
constexpr int kPostgreSQL = dbkit::PostgreSQLClient;

bool IsPlainName(const std::wstring& name) {
  if (name.empty()) return false;
  for (wchar_t c : name) {
    const bool plain = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') ||
                       (c >= L'0' && c <= L'9') || c == L'_' || c == L'$';
    if (!plain) return false;
  }
  return true;
}

// text as an SQL Server Unicode string literal: N'...' with quotes doubled.
std::wstring UnicodeLiteral(const std::wstring& text) {
  std::wstring out = L"N'";
  for (wchar_t c : text) {
    out += c;
    if (c == L'\'') out += L'\'';
  }
  return out + L"'";
}

// The greater (sign "+") or lesser ("-") of e and n. SQL Server has neither
// function: there it is ((e+n) +/- abs(e-n))/2, with n in parentheses so
// that a negative number never makes "--", which opens a comment.
std::wstring BoundExpression(int client, const std::wstring& e, int n, const wchar_t* sign,
                             const wchar_t* function, const wchar_t* sqliteFunction) {
  const std::wstring num = std::to_wstring(n);
  switch (client) {
    case kSQLServer:
      return L"((" + e + L"+(" + num + L")) " + sign + L" abs(" + e + L"-(" + num + L")))/2";
    case kMySQL:
    case kPostgreSQL: return std::wstring(function) + L"(" + e + L"," + num + L")";
    default: return std::wstring(sqliteFunction) + L"(" + e + L"," + num + L")";
  }
}

}  // namespace

std::wstring ApplicationDatabaseTemplate::NowExpression() const {
  switch (client) {
    case kSQLServer: return L"GetDate()";
    case kMySQL:
    case kPostgreSQL: return L"now()";
    default: return L"datetime('now')";
  }
}

std::wstring ApplicationDatabaseTemplate::IdColumnDefinition() const {
  switch (client) {
    case kSQLServer: return L"id bigint identity(1,1) primary key,";
    case kMySQL: return L"id bigint not null primary key auto_increment,";
    case kPostgreSQL: return L"id bigserial not null primary key,";
    default: return L"id integer not null primary key,";
  }
}

std::wstring ApplicationDatabaseTemplate::IntegerType() const {
  return client == kSQLServer || client == kMySQL || client == kPostgreSQL ? L"bigint" : L"integer";
}

std::wstring ApplicationDatabaseTemplate::StringType(int n) const {
  if (client == kSQLServer) return L"nvarchar(" + std::to_wstring(n) + L")";
  // MySQL's nvarchar is utf8mb3 (no four-byte characters), and its text
  // collations ignore trailing blanks and, by default, case and accents:
  // names and labels are stored as their UTF-8 bytes, which hold any
  // character and compare exactly, as on the other databases.
  if (client == kMySQL) return L"varbinary(" + std::to_wstring(4 * n) + L")";
  return L"text";
}

std::wstring ApplicationDatabaseTemplate::DateTimeType() const {
  return client == kPostgreSQL ? L"timestamp" : L"datetime";
}

std::wstring ApplicationDatabaseTemplate::StringFieldType() const {
  if (client != kSQLServer && client != kMySQL) return stringFieldType;
  std::wstring lower;
  for (wchar_t c : stringFieldType) lower += static_cast<wchar_t>(std::towlower(c));
  return lower == L"text" ? TextType() : stringFieldType;
}

std::wstring ApplicationDatabaseTemplate::TextType() const {
  switch (client) {
    case kSQLServer: return L"nvarchar(max)";
    // Whatever the schema's default character set.
    case kMySQL: return L"text character set utf8mb4";
    default: return L"text";
  }
}

std::wstring ApplicationDatabaseTemplate::GreatestExpression(const std::wstring& e, int n) const {
  return BoundExpression(client, e, n, L"+", L"greatest", L"max");
}

std::wstring ApplicationDatabaseTemplate::LeastExpression(const std::wstring& e, int n) const {
  return BoundExpression(client, e, n, L"-", L"least", L"min");
}

std::wstring ApplicationDatabaseTemplate::QuoteName(std::wstring name, int quote) const {
  if (quote == 0 && IsPlainName(name)) return name;
  const wchar_t open = client == kSQLServer ? L'[' : client == kMySQL ? L'`' : L'"';
  const wchar_t close = client == kSQLServer ? L']' : open;
  std::wstring out(1, open);
  for (wchar_t c : name) {
    out += c;
    if (c == close) out += close;
  }
  out += close;
  return out;
}

std::wstring ApplicationDatabaseTemplate::QuoteTableName(std::wstring name) const {
  return QuoteName(std::move(name), quoteNames);
}

std::wstring ApplicationDatabaseTemplate::QualifiedTableName(std::wstring table) const {
  const std::wstring schemaName = SchemaName();
  if (schemaName.empty()) return QuoteTableName(std::move(table));
  return QuoteName(schemaName, 1) + L"." + QuoteTableName(std::move(table));
}

std::wstring ApplicationDatabaseTemplate::TruncateName(std::wstring name) const {
  switch (client) {
    case kPostgreSQL: return kobdb::TruncateIdentifier(name, 64, kobdb::NameMeasure::Utf8Bytes);
    case kMySQL: return kobdb::TruncateIdentifier(name, 56, kobdb::NameMeasure::Utf16Units);
    case kSQLServer: return kobdb::TruncateIdentifier(name, 128, kobdb::NameMeasure::Utf16Units);
    default: return kobdb::TruncateIdentifier(name, 9999, kobdb::NameMeasure::Utf16Units);
  }
}

std::wstring ApplicationDatabaseTemplate::SchemaName() const {
  return client == dbkit::SQLiteClient ? std::wstring() : schema;
}

std::wstring ApplicationDatabaseTemplate::ConnectStatement() const {
  const std::wstring quoted = QuoteName(schema, 1);
  switch (client) {
    case kSQLServer:
      return L"if not exists (select name from sys.schemas where name = :1) exec (" +
             UnicodeLiteral(L"create schema " + quoted) + L")";
    case kMySQL: return L"create schema if not exists " + quoted + L" character set utf8mb4";
    case kPostgreSQL: return L"create schema if not exists " + quoted;
    default: return L"pragma journal_mode = WAL";
  }
}

namespace {

// Case-insensitive comparison of ASCII text, as the servers compare the
// names of their own schemas.
bool EqualsIgnoringCase(const std::wstring& a, const wchar_t* b) {
  std::size_t i = 0;
  for (; i < a.size() && b[i] != 0; ++i)
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  return i == a.size() && b[i] == 0;
}

bool IsSystemSchema(int client, const std::wstring& name) {
  switch (client) {
    case kPostgreSQL:
      // The server reserves every name that starts with pg_.
      return name == L"information_schema" || name.rfind(L"pg_", 0) == 0;
    case kMySQL:
      for (const wchar_t* system : {L"mysql", L"information_schema", L"performance_schema", L"sys"})
        if (EqualsIgnoringCase(name, system)) return true;
      return false;
    case kSQLServer:
      for (const wchar_t* system :
           {L"sys", L"INFORMATION_SCHEMA", L"guest", L"db_owner", L"db_accessadmin", L"db_securityadmin",
            L"db_ddladmin", L"db_backupoperator", L"db_datareader", L"db_datawriter", L"db_denydatareader",
            L"db_denydatawriter"})
        if (EqualsIgnoringCase(name, system)) return true;
      return false;
    default: return false;
  }
}

}  // namespace

std::wstring ApplicationDatabaseTemplate::SchemaNameProblem() const {
  if (client == dbkit::SQLiteClient) return std::wstring();
  const std::wstring intro = L"The application database name " + schema;
  if (schema.empty()) return L"The application database has no name";
  if (schema.find(L'\0') != std::wstring::npos)
    return L"The application database name holds a NUL character";
  std::size_t length = 0, limit = 0;
  const wchar_t* what = L"";
  switch (client) {
    case kPostgreSQL:
      length = kobdb::IdentifierLength(schema, kobdb::NameMeasure::Utf8Bytes);
      limit = 63;
      what = L" bytes PostgreSQL allows in a schema name";
      break;
    case kMySQL:
      length = kobdb::IdentifierLength(schema, kobdb::NameMeasure::Utf16Units);
      limit = 64;
      what = L" characters MySQL allows in a database name";
      break;
    default:
      length = kobdb::IdentifierLength(schema, kobdb::NameMeasure::Utf16Units);
      limit = 128;
      what = L" characters SQL Server allows in a schema name";
  }
  if (length > limit) return intro + L" is longer than the " + std::to_wstring(limit) + what;
  if (IsSystemSchema(client, schema)) return intro + L" is the name of a system schema";
  return std::wstring();
}

std::wstring ApplicationDatabaseTemplate::SchemaObjectCountStatement() const {
  switch (client) {
    case kPostgreSQL:
      // Every object in a schema depends on it.
      return L"select count(*) from pg_catalog.pg_depend d join pg_catalog.pg_namespace n on d.refobjid = n.oid "
             L"where d.refclassid = 'pg_catalog.pg_namespace'::regclass and n.nspname = :1";
    case kMySQL:
      return L"select (select count(*) from information_schema.tables where table_schema = :1) + "
             L"(select count(*) from information_schema.routines where routine_schema = :1) + "
             L"(select count(*) from information_schema.events where event_schema = :1)";
    case kSQLServer:
      return L"select (select count(*) from sys.objects o join sys.schemas s on o.schema_id = s.schema_id "
             L"where s.name = :1) + (select count(*) from sys.types t join sys.schemas s on "
             L"t.schema_id = s.schema_id where s.name = :1)";
    default: return std::wstring();
  }
}

std::wstring ApplicationDatabaseTemplate::QualifiedCatalogueName(const std::wstring& name) const {
  const std::wstring schemaName = SchemaName();
  if (schemaName.empty()) return QuoteName(name, 1);
  return QuoteName(schemaName, 1) + L"." + QuoteName(name, 1);
}

std::wstring ApplicationDatabaseTemplate::CatalogueName(const std::wstring& name) const {
  // PostgreSQL folds an undelimited name to lower case; QuoteTableName
  // leaves plain names undelimited when table names are not quoted.
  if (client != kPostgreSQL || QuoteTableName(name) != name) return name;
  std::wstring folded = name;
  for (auto& c : folded)
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  return folded;
}

std::wstring ApplicationDatabaseTemplate::KeyCondition(int n) const {
  const std::wstring marker = L":" + std::to_wstring(n);
  // SQL Server pads the shorter side with blanks before comparing, whatever
  // the collation; the lengths in bytes tell "a" from "a ".
  if (client == kSQLServer) return L"key_=" + marker + L" and datalength(key_)=datalength(" + marker + L")";
  return L"key_=" + marker;
}

std::wstring ApplicationDatabaseTemplate::CounterSelectStatement() const {
  const std::wstring table = QualifiedTableName(L"kvtable");
  switch (client) {
    case kSQLServer: return L"select value from " + table + L" with (updlock, holdlock) where " + KeyCondition(1);
    case kMySQL:
    case kPostgreSQL: return L"select value from " + table + L" where " + KeyCondition(1) + L" for update";
    // A writing transaction holds the database's one write lock from its start.
    default: return L"select value from " + table + L" where " + KeyCondition(1);
  }
}
