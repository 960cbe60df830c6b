// What differs between the four databases in the statements of the database
// layer: one table per database, read side by side in dialect.cpp. The
// dialect functions of ApplicationDatabaseTemplate read their texts from
// here.
#ifndef KOBDB_SRC_DIALECT_H_
#define KOBDB_SRC_DIALECT_H_

#include <string>

#include "nametruncation.h"

namespace kobdb {

struct Dialect {
  // --- Types and expressions -----------------------------------------------
  const wchar_t* now;
  const wchar_t* idColumn;  // ends with a comma
  // An id column whose numbers are never handed out again, also after their
  // rows are deleted (the rev table's: branch and revision ids); ends with a
  // comma. SQLite's plain key gives the highest number again once its row
  // is gone.
  const wchar_t* lastingIdColumn;
  const wchar_t* integerType;
  // Names and labels of up to n characters: stringType, followed by
  // "(" stringUnitsPerCharacter * n ")" unless that is 0.
  const wchar_t* stringType;
  int stringUnitsPerCharacter;
  const wchar_t* dateTimeType;
  const wchar_t* textType;
  // Whether a configured string field type "text" (any case) means textType.
  bool textMeansTextType;
  // The functions of the greater and the lesser of two values; null where
  // the database has none, and the expressions are formed by arithmetic.
  const wchar_t* greatest;
  const wchar_t* least;

  // --- Names -------------------------------------------------------------
  wchar_t quoteOpen;
  wchar_t quoteClose;
  // TruncateName shortens names that reach this limit.
  std::size_t identifierLimit;
  NameMeasure identifierMeasure;
  // An undelimited name is folded to lower case in the catalogue.
  bool foldsUndelimitedNames;
  // Tables live in a schema named after the application database; false
  // where the database file holds one application database.
  bool hasSchema;
  // The longest schema name the server takes, its measure, and the rest of
  // the sentence refusing a longer one.
  std::size_t schemaLimit;
  NameMeasure schemaMeasure;
  const wchar_t* schemaLimitText;
  // The server's own schemas, a null-terminated list; compared without
  // regard to letter case when systemSchemasIgnoreCase. Every name that
  // starts with reservedSchemaPrefix (when not null) is reserved too.
  const wchar_t* const* systemSchemas;
  bool systemSchemasIgnoreCase;
  const wchar_t* reservedSchemaPrefix;

  // --- Statements ----------------------------------------------------------
  // The statement Connect runs, from the delimited schema name.
  std::wstring (*connectStatement)(const std::wstring& quotedSchema);
  // The count of the objects in the schema (:1); empty without schemas.
  const wchar_t* schemaObjectCount;
  // Comparing keys by their byte lengths as well: the database ignores
  // trailing blanks when it compares text.
  bool keyComparesLength;
  // The condition that text a differs from text b, letter case and trailing
  // blanks counting (a value column's collation may ignore them).
  std::wstring (*textDiffers)(const std::wstring& a, const std::wstring& b);
  // The counter select's lock: a hint after the table, or a clause at the
  // end; empty where a writing transaction locks the whole database.
  const wchar_t* counterLockHint;
  const wchar_t* counterLockClause;
  // A new temporary table filled by the select that follows:
  // activeSetBefore, the table, activeSetAfter, then the select's "from ..."
  // (its columns are d_cur.*). MySQL's is held in memory.
  const wchar_t* activeSetBefore;
  const wchar_t* activeSetAfter;

  // --- Temporary tables ------------------------------------------------------
  // Private to the connection that makes them and gone with it. Their names
  // start with temporaryPrefix and are shortened below temporaryLimit;
  // statements qualify them with temporarySchema (null: the application
  // database's schema, as every other table; empty: not at all).
  const wchar_t* temporaryPrefix;
  std::size_t temporaryLimit;
  const wchar_t* temporarySchema;
  // The index of a temporary table names the schema, and the table is
  // written without it.
  bool temporaryIndexNamesSchema;
  // Drops the temporary table (qualified, and as the catalogue knows it)
  // when it exists, and only a temporary one.
  std::wstring (*dropTemporaryIfExists)(const std::wstring& qualified, const std::wstring& name);
  // Drops the temporary table, and only a temporary one.
  const wchar_t* dropTemporary;
};

// The table of the kit's client code; null for a code no table serves.
const Dialect* FindDialect(int client);

}  // namespace kobdb

#endif  // KOBDB_SRC_DIALECT_H_
