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
  if (client == kSQLServer || client == kMySQL) return L"nvarchar(" + std::to_wstring(n) + L")";
  return L"text";
}

std::wstring ApplicationDatabaseTemplate::DateTimeType() const {
  return client == kPostgreSQL ? L"timestamp" : L"datetime";
}

std::wstring ApplicationDatabaseTemplate::StringFieldType() const {
  if (client != kSQLServer) return stringFieldType;
  std::wstring lower;
  for (wchar_t c : stringFieldType) lower += static_cast<wchar_t>(std::towlower(c));
  return lower == L"text" ? L"nvarchar(max)" : stringFieldType;
}

std::wstring ApplicationDatabaseTemplate::TextType() const {
  return client == kSQLServer ? L"nvarchar(max)" : L"text";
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

std::wstring ApplicationDatabaseTemplate::DeleteStatement() const {
  const std::wstring quoted = QuoteName(schema, 1);
  switch (client) {
    case kPostgreSQL: return L"drop schema if exists " + quoted + L" cascade";
    case kMySQL: return L"drop schema if exists " + quoted;
    case kSQLServer: break;
    default: return std::wstring();
  }
  // Foreign keys first, so that no table is held by another; then the views,
  // the tables and the schema.
  const wchar_t* const inSchema = L" join sys.schemas s on t.schema_id = s.schema_id where s.name = :1";
  const std::wstring qualified = L"quotename(s.name) + N'.' + quotename(t.name)";
  return std::wstring(L"declare @dropkeys nvarchar(max) = N''\n") +
         L"select @dropkeys = @dropkeys + N'alter table ' + " + qualified +
         L" + N' drop constraint ' + quotename(f.name) + N'; ' from sys.foreign_keys f"
         L" join sys.tables t on f.parent_object_id = t.object_id" + inSchema + L"\n" +
         L"exec sp_executesql @dropkeys\n" +
         L"declare @dropviews nvarchar(max) = N''\n" +
         L"select @dropviews = @dropviews + N'drop view ' + " + qualified +
         L" + N'; ' from sys.views t" + inSchema + L"\n" +
         L"exec sp_executesql @dropviews\n" +
         L"declare @droptables nvarchar(max) = N''\n" +
         L"select @droptables = @droptables + N'drop table ' + " + qualified +
         L" + N'; ' from sys.tables t" + inSchema + L"\n" +
         L"exec sp_executesql @droptables\n" +
         L"drop schema " + quoted;
}

std::wstring ApplicationDatabaseTemplate::KeyCondition(int n) const {
  const std::wstring marker = L":" + std::to_wstring(n);
  // SQL Server pads the shorter side with blanks before comparing, whatever
  // the collation; the lengths in bytes tell "a" from "a ".
  if (client == kSQLServer) return L"key_=" + marker + L" and datalength(key_)=datalength(" + marker + L")";
  return L"key_=" + marker;
}
