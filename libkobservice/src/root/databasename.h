// The check an application database name passes before any file or schema
// is touched: a name is client text that becomes a file name (SQLite) or a
// schema name (the servers), so it must stay exactly that one file or schema.
#ifndef LIBKOBSERVICE_SRC_ROOT_DATABASENAME_H_
#define LIBKOBSERVICE_SRC_ROOT_DATABASENAME_H_

#include <string>

#include "support/kobconfig.h"

// The reason a name is refused, or empty when it is accepted. Refused: the
// empty name; a name holding '/', '\\', "..", a control character or a
// value that is no Unicode character; a system schema's name ("public",
// "information_schema", "pg_catalog", "mysql", "sys", "performance_schema",
// "dbo", in any letter case, or any name beginning with "pg_"); a name too
// long to be used untruncated (an SQLite file name of 255 bytes, the
// servers' identifier limits: PostgreSQL 63 bytes, MySQL 64 characters, SQL
// Server 128 UTF-16 code units); and on SQLite a name whose file, symbolic
// links followed, lies outside the configured directory.
std::wstring DatabaseNameProblem(const std::wstring& name, const KOBConfig& config);

// Throws ZUVI::UserException 1010 "Invalid application database name " +
// name when DatabaseNameProblem finds one (which is logged at WARN).
void CheckDatabaseName(const std::wstring& name, const KOBConfig& config);

#endif  // LIBKOBSERVICE_SRC_ROOT_DATABASENAME_H_
