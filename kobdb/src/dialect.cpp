// The SQL dialect functions of ApplicationDatabaseTemplate: types, quoting,
// name truncation and the statements whose text depends on the database,
// read from one table per database.
#include "dialect.h"

#include <cwchar>
#include <cwctype>

#include "identifiertext.h"
#include "kobdb/applicationdatabasetemplate.h"

namespace kobdb {
namespace {

// a <> b, where the database compares texts exactly.
std::wstring PlainInequality(const std::wstring& a, const std::wstring& b) {
  return a + L" <> " + b;
}

// "drop table if exists", where the qualified name can only be a temporary
// table's.
std::wstring DropTableIfExists(const std::wstring& qualified, const std::wstring&) {
  return L"drop table if exists " + qualified;
}

// The column as it stands.
std::wstring SameText(const std::wstring& column) { return column; }

// "drop <kind> if exists <qualified>".
std::wstring DropKindIfExists(const std::wstring& kind, const std::wstring& qualified) {
  return L"drop " + kind + L" if exists " + qualified;
}

// The catalogue of the servers' information schema.
Query InformationSchemaTableCount(const std::wstring& schema, const std::wstring& table) {
  return {L"select count(*) from information_schema.tables where table_schema=:1 and "
          L"table_name=:2",
          {schema, table}};
}

Query InformationSchemaColumns(const std::wstring& catalog, const std::wstring& schema,
                               const std::wstring& table, const std::wstring&) {
  // Without a database name in the connect string the catalogue of the
  // connected database is the only one visible.
  if (catalog.empty())
    return {L"select ordinal_position, column_name from information_schema.columns where "
            L"table_schema = :1 and table_name = :2 order by ordinal_position",
            {schema, table}};
  return {L"select ordinal_position, column_name from information_schema.columns where "
          L"table_catalog = :1 and table_schema = :2 and table_name = :3 order by ordinal_position",
          {catalog, schema, table}};
}

Query InformationSchemaTables(const std::wstring& schema) {
  return {L"select table_name from information_schema.tables where table_schema = :1", {schema}};
}

Query InformationSchemaObjects(const std::wstring& schema) {
  return {L"select table_name, table_type from information_schema.tables where table_schema = :1",
          {schema}};
}

// InnoDB's row lock waits and the server's metadata lock waits of the
// session, in whole seconds (at least 1); 0 gives the server's own again.
Query MySQLLockWaitBound(long milliseconds) {
  if (milliseconds <= 0)
    return {L"set session innodb_lock_wait_timeout = default, lock_wait_timeout = default", {}};
  const std::wstring seconds = std::to_wstring((milliseconds + 999) / 1000);
  return {
      L"set session innodb_lock_wait_timeout = " + seconds + L", lock_wait_timeout = " + seconds,
      {}};
}

const wchar_t* const kSQLServerSchemas[] = {
    L"sys",           L"INFORMATION_SCHEMA", L"guest",
    L"db_owner",      L"db_accessadmin",     L"db_securityadmin",
    L"db_ddladmin",   L"db_backupoperator",  L"db_datareader",
    L"db_datawriter", L"db_denydatareader",  L"db_denydatawriter",
    nullptr};
const wchar_t* const kMySQLSchemas[] = {L"mysql", L"information_schema", L"performance_schema",
                                        L"sys", nullptr};
const wchar_t* const kPostgreSQLSchemas[] = {L"information_schema", nullptr};
const wchar_t* const kNoSchemas[] = {nullptr};

// The comment of every data and namespace table a category creation makes
// on MySQL, where they carry no foreign key to rev: what tells them from
// another application's tables of the schema.
#define KOB_MYSQL_MADE_TABLE_COMMENT L"KOB: revid refers to rev(id)"

// A session lock on MySQL, named by the text bound to marker :n: lock names
// are server-wide and of up to 64 characters, so a prefix and the digest of
// the name (which holds the schema: kobdb/src/sessionlocks.h).
#define KOB_MYSQL_SESSION_LOCK(n) L"concat('kob ', md5(:" #n L"))"

// The four tables side by side: SQL Server, MySQL, PostgreSQL, SQLite.
const Dialect kSQLServer{
    .now = L"GetDate()",
    .idColumn = L"id bigint identity(1,1) primary key,",
    .lastingIdColumn = L"id bigint identity(1,1) primary key,",
    .integerType = L"bigint",
    .stringType = L"nvarchar",
    .stringUnitsPerCharacter = 1,
    .dateTimeType = L"datetime",
    // Its text type is not Unicode.
    .textType = L"nvarchar(max)",
    .textMeansTextType = true,
    .greatest = nullptr,
    .least = nullptr,
    .nationalLiterals = true,
    // Its text and ntext types cannot be aggregated.
    .aggregableText =
        [](const std::wstring& column) { return L"cast(" + column + L" as nvarchar(max))"; },
    .indexlessColumn = L"",
    .quoteOpen = L'[',
    .quoteClose = L']',
    .identifierLimit = 128,
    .identifierMeasure = NameMeasure::Utf16Units,
    .foldsUndelimitedNames = false,
    .hasSchema = true,
    .schemaLimit = 128,
    .schemaMeasure = NameMeasure::Utf16Units,
    .schemaLimitText = L" characters SQL Server allows in a schema name",
    .systemSchemas = kSQLServerSchemas,
    .systemSchemasIgnoreCase = true,
    .reservedSchemaPrefix = nullptr,
    .namesIgnoreCase = true,
    .catalog = nullptr,
    .tableCount = InformationSchemaTableCount,
    .indexCount =
        [](const std::wstring& schema, const std::wstring& table, const std::wstring& index) {
          return Query{L"select count(*) from sys.indexes i join sys.tables t on i.object_id = "
                       L"t.object_id "
                       L"join sys.schemas s on t.schema_id = s.schema_id where s.name=:1 and "
                       L"t.name=:2 "
                       L"and i.name=:3",
                       {schema, table, index}};
        },
    .columns = InformationSchemaColumns,
    .tables = InformationSchemaTables,
    .objects = InformationSchemaObjects,
    .leftoverObjects = L"",
    .libraryOption = nullptr,
    .libraryFile = nullptr,
    .connectStatement =
        [](const std::wstring& quoted) {
          return L"if not exists (select name from sys.schemas where name = :1) exec (" +
                 StringLiteral(L"create schema " + quoted, true) + L")";
        },
    .connectBindsSchema = true,
    .counterReadsCommitted = false,
    .schemaObjectCount =
        L"select (select count(*) from sys.objects o join sys.schemas s on o.schema_id = "
        L"s.schema_id "
        L"where s.name = :1) + (select count(*) from sys.types t join sys.schemas s on "
        L"t.schema_id = s.schema_id where s.name = :1)",
    // It pads the shorter side with blanks before comparing, whatever the
    // collation.
    .keyComparesLength = true,
    .textDiffers =
        [](const std::wstring& a, const std::wstring& b) {
          return L"(" + a + L" <> " + b + L" collate Latin1_General_100_BIN2 or datalength(" + a +
                 L") <> datalength(" + b + L"))";
        },
    .counterLockHint = L" with (updlock, holdlock)",
    .counterLockClause = L"",
    .activeSetBefore = L"select d_cur.* into ",
    .activeSetAfter = L" ",
    // Its name columns compare without regard to trailing blanks (and, by
    // the collation, to case).
    .exactKeyCollation = L" collate Latin1_General_100_BIN2",
    .fixedRowsNameTheirId = false,
    .uniqueIndexCountsNulls = true,
    .referenceInColumn = true,
    // A new nullable column's default reaches existing rows only when asked
    // for.
    .addColumnFillsRows = L" with values",
    .foreignKeyChecksOff = L"",
    .foreignKeyChecksOn = L"",
    .identityInsert = L"set identity_insert ",
    // An identity column cannot be updated.
    .idsUpdatable = false,
    .deleteReadsOwnTableDerived = false,
    .currentViews = true,
    // A batch that looks the name up in the schema and drops it through
    // dynamic SQL.
    .dropIfExists =
        [](const std::wstring& kind, const std::wstring& qualified) {
          const std::wstring catalogue = kind == L"view" ? L"sys.views" : L"sys.tables";
          return L"if exists (select 1 from " + catalogue +
                 L" as o join sys.schemas as s on o.schema_id = s.schema_id where s.name = :1 "
                 L"and o.name = "
                 L":2) exec (" +
                 StringLiteral(L"drop " + kind + L" " + qualified, true) + L")";
        },
    .dropIfExistsBindsNames = true,
    .rebuildsRevForLastingIds = false,
    .ddlCommits = false,
    .indexesInCreateTable = false,
    .revisionTableClaim = nullptr,
    .revisionWriterClaim = nullptr,
    .branchReadLock = L"",
    .turn = nullptr,
    // Not run here: its transactions wait as the server's lock time-out says.
    .lockWaitBound = nullptr,
    .lockWaitBoundOutlivesTransaction = false,
    .rowLockIsolation = dbkit::IsolationLevel::Serializable,
    .sessionLockClaim = nullptr,
    .sessionLockRelease = nullptr,
    .sessionLockFree = nullptr,
    .deletionClaim = nullptr,
    .deletionClaimEnd = nullptr,
    .deletionClaimSavepoint = nullptr,
    .deletionUnderWay = nullptr,
    .madeTablesReferenceRev = true,
    .madeTableMark = L"",
    .markedTables = nullptr,
    .revisionReferences = nullptr,
    .dropForeignKey = nullptr,
    // A local temporary table's name starts with '#' and holds at most 116
    // characters.
    .temporaryPrefix = L"#",
    .temporaryLimit = 116,
    .temporarySchema = L"",
    .temporaryIndexNamesSchema = false,
    .dropTemporaryIfExists =
        [](const std::wstring& qualified, const std::wstring& name) {
          return L"if object_id(" + StringLiteral(L"tempdb.." + name, true) +
                 L") is not null drop table " + qualified;
        },
    .dropTemporary = L"drop table ",
};

const Dialect kMySQL{
    .now = L"now()",
    .idColumn = L"id bigint not null primary key auto_increment,",
    // The counter survives a restart (InnoDB keeps it since MariaDB 10.2.4).
    .lastingIdColumn = L"id bigint not null primary key auto_increment,",
    .integerType = L"bigint",
    // Its nvarchar is utf8mb3 (no four-byte characters), and its text
    // collations ignore trailing blanks and, by default, case and accents:
    // names and labels are stored as their UTF-8 bytes, which hold any
    // character and compare exactly, as on the other databases.
    .stringType = L"varbinary",
    .stringUnitsPerCharacter = 4,
    .dateTimeType = L"datetime",
    // Whatever the schema's default character set.
    .textType = L"text character set utf8mb4",
    .textMeansTextType = true,
    .greatest = L"greatest",
    .least = L"least",
    .nationalLiterals = false,
    .aggregableText = SameText,
    .indexlessColumn = L"",
    .quoteOpen = L'`',
    .quoteClose = L'`',
    .identifierLimit = 56,
    .identifierMeasure = NameMeasure::Utf16Units,
    .foldsUndelimitedNames = false,
    .hasSchema = true,
    .schemaLimit = 64,
    .schemaMeasure = NameMeasure::Utf16Units,
    .schemaLimitText = L" characters MySQL allows in a database name",
    .systemSchemas = kMySQLSchemas,
    .systemSchemasIgnoreCase = true,
    .reservedSchemaPrefix = nullptr,
    .namesIgnoreCase = true,
    .catalog = L"def",
    .tableCount = InformationSchemaTableCount,
    .indexCount =
        [](const std::wstring& schema, const std::wstring& table, const std::wstring& index) {
          return Query{L"select count(*) from information_schema.statistics where "
                       L"table_schema=:1 and "
                       L"table_name=:2 and index_name=:3",
                       {schema, table, index}};
        },
    .columns = InformationSchemaColumns,
    .tables = InformationSchemaTables,
    .objects = InformationSchemaObjects,
    .leftoverObjects = L"",
    .libraryOption = nullptr,
    .libraryFile = nullptr,
    .connectStatement =
        [](const std::wstring& quoted) {
          return L"create schema if not exists " + quoted + L" character set utf8mb4";
        },
    .connectBindsSchema = false,
    .counterReadsCommitted = false,
    .schemaObjectCount =
        L"select (select count(*) from information_schema.tables where table_schema = :1) + "
        L"(select count(*) from information_schema.routines where routine_schema = :1) + "
        L"(select count(*) from information_schema.events where event_schema = :1)",
    .keyComparesLength = false,
    // Its text collations ignore trailing blanks and, by default, case; its
    // binary strings compare byte by byte.
    .textDiffers =
        [](const std::wstring& a, const std::wstring& b) {
          return L"cast(" + a + L" as binary) <> cast(" + b + L" as binary)";
        },
    .counterLockHint = L"",
    .counterLockClause = L" for update",
    .activeSetBefore = L"create temporary table ",
    .activeSetAfter = L" engine=memory as select d_cur.* ",
    .exactKeyCollation = L"",
    // It hands out auto-numbers that a rolled back insert has used.
    .fixedRowsNameTheirId = true,
    .uniqueIndexCountsNulls = false,
    .referenceInColumn = false,
    .addColumnFillsRows = L"",
    // It checks every row of a statement as it goes.
    .foreignKeyChecksOff = L"set foreign_key_checks = 0",
    .foreignKeyChecksOn = L"set foreign_key_checks = 1",
    .identityInsert = nullptr,
    .idsUpdatable = true,
    // It refuses a subquery on the table a delete deletes from.
    .deleteReadsOwnTableDerived = true,
    .currentViews = false,
    .dropIfExists = DropKindIfExists,
    .dropIfExistsBindsNames = false,
    .rebuildsRevForLastingIds = false,
    .ddlCommits = true,
    .indexesInCreateTable = true,
    .revisionTableClaim = nullptr,
    .revisionWriterClaim = nullptr,
    .branchReadLock = L" lock in share mode",
    .turn =
        [](const std::wstring& kvtable, bool alone) {
          return Query{L"select value from " + kvtable + L" where key_=:1" +
                           (alone ? L" for update" : L" lock in share mode"),
                       {L"identification"}};
        },
    .lockWaitBound = MySQLLockWaitBound,
    .lockWaitBoundOutlivesTransaction = true,
    .rowLockIsolation = dbkit::IsolationLevel::ReadCommitted,
    .sessionLockClaim = L"select get_lock(" KOB_MYSQL_SESSION_LOCK(1) L", :2)",
    .sessionLockRelease = L"select release_lock(" KOB_MYSQL_SESSION_LOCK(1) L")",
    .sessionLockFree = L"select is_free_lock(" KOB_MYSQL_SESSION_LOCK(1) L")",
    // Waits for the metadata locks that the readers of kvtable hold to the
    // ends of their transactions, and is let go at once: the deletion lock
    // holds later readers back.
    .deletionClaim = L" write",
    .deletionClaimEnd = L"unlock tables",
    .deletionClaimSavepoint = nullptr,
    .deletionUnderWay = L"is_free_lock(" KOB_MYSQL_SESSION_LOCK(2) L")",
    // Every writer of rev locks each table that references it, at a cost
    // growing with the square of their number.
    .madeTablesReferenceRev = false,
    .madeTableMark = L" comment = '" KOB_MYSQL_MADE_TABLE_COMMENT L"'",
    .markedTables =
        L"select table_name from information_schema.tables where table_schema = :1 and "
        L"table_type = 'BASE TABLE' and table_comment = '" KOB_MYSQL_MADE_TABLE_COMMENT L"'",
    .revisionReferences =
        L"select table_name, constraint_name from information_schema.key_column_usage where "
        L"table_schema = :1 and referenced_table_schema = :1 and referenced_table_name = :2 and "
        L"column_name = 'revid'",
    // In place: InnoDB changes only the table's definition, whatever the
    // table holds; a server that would copy the table refuses.
    .dropForeignKey =
        [](const std::wstring& table, const std::wstring& constraint) {
          return L"alter table " + table + L" drop foreign key " + constraint +
                 L", algorithm=inplace";
        },
    // A temporary table lives in a database like any other, hiding a table
    // of the same name from its connection.
    .temporaryPrefix = L"",
    .temporaryLimit = 56,
    .temporarySchema = nullptr,
    .temporaryIndexNamesSchema = false,
    .dropTemporaryIfExists =
        [](const std::wstring& qualified, const std::wstring&) {
          return L"drop temporary table if exists " + qualified;
        },
    .dropTemporary = L"drop temporary table ",
};

const Dialect kPostgreSQL{
    .now = L"now()",
    .idColumn = L"id bigserial not null primary key,",
    .lastingIdColumn = L"id bigserial not null primary key,",
    .integerType = L"bigint",
    .stringType = L"text",
    .stringUnitsPerCharacter = 0,
    .dateTimeType = L"timestamp",
    .textType = L"text",
    .textMeansTextType = false,
    .greatest = L"greatest",
    .least = L"least",
    .nationalLiterals = false,
    .aggregableText = SameText,
    .indexlessColumn = L"",
    .quoteOpen = L'"',
    .quoteClose = L'"',
    .identifierLimit = 64,
    .identifierMeasure = NameMeasure::Utf8Bytes,
    .foldsUndelimitedNames = true,
    .hasSchema = true,
    .schemaLimit = 63,
    .schemaMeasure = NameMeasure::Utf8Bytes,
    .schemaLimitText = L" bytes PostgreSQL allows in a schema name",
    .systemSchemas = kPostgreSQLSchemas,
    .systemSchemasIgnoreCase = false,
    // The server reserves every name that starts with pg_.
    .reservedSchemaPrefix = L"pg_",
    .namesIgnoreCase = false,
    .catalog = nullptr,
    .tableCount = InformationSchemaTableCount,
    .indexCount =
        [](const std::wstring& schema, const std::wstring& table, const std::wstring& index) {
          return Query{L"select count(*) from pg_indexes where schemaname=:1 and tablename=:2 "
                       L"and indexname=:3",
                       {schema, table, index}};
        },
    .columns = InformationSchemaColumns,
    .tables = InformationSchemaTables,
    .objects = InformationSchemaObjects,
    .leftoverObjects = L"",
    .libraryOption = nullptr,
    .libraryFile = nullptr,
    .connectStatement =
        [](const std::wstring& quoted) { return L"create schema if not exists " + quoted; },
    .connectBindsSchema = false,
    .counterReadsCommitted = true,
    // Every object in a schema depends on it.
    .schemaObjectCount =
        L"select count(*) from pg_catalog.pg_depend d join pg_catalog.pg_namespace n on "
        L"d.refobjid = n.oid where d.refclassid = 'pg_catalog.pg_namespace'::regclass and "
        L"n.nspname = :1",
    .keyComparesLength = false,
    .textDiffers = PlainInequality,
    .counterLockHint = L"",
    .counterLockClause = L" for update",
    .activeSetBefore = L"create table ",
    .activeSetAfter = L" as select d_cur.* ",
    .exactKeyCollation = L"",
    .fixedRowsNameTheirId = false,
    .uniqueIndexCountsNulls = false,
    .referenceInColumn = false,
    .addColumnFillsRows = L"",
    .foreignKeyChecksOff = L"",
    .foreignKeyChecksOn = L"",
    .identityInsert = nullptr,
    .idsUpdatable = true,
    .deleteReadsOwnTableDerived = false,
    .currentViews = true,
    .dropIfExists = DropKindIfExists,
    .dropIfExistsBindsNames = false,
    .rebuildsRevForLastingIds = false,
    .ddlCommits = false,
    .indexesInCreateTable = false,
    .revisionTableClaim = L" in share row exclusive mode",
    .revisionWriterClaim = L" in row exclusive mode",
    .branchReadLock = L"",
    .turn =
        [](const std::wstring& kvtable, bool alone) {
          return Query{L"lock table " + kvtable +
                           (alone ? L" in exclusive mode" : L" in row share mode"),
                       {}};
        },
    // A utility statement: it takes no snapshot, so that the turn and the
    // claim of rev still come before the transaction's.
    .lockWaitBound =
        [](long milliseconds) {
          return Query{L"set local lock_timeout = " + std::to_wstring(milliseconds), {}};
        },
    .lockWaitBoundOutlivesTransaction = false,
    .rowLockIsolation = dbkit::IsolationLevel::ReadCommitted,
    .sessionLockClaim = nullptr,
    .sessionLockRelease = nullptr,
    .sessionLockFree = nullptr,
    // Held to the end of the deletion's one transaction: the creation stamp's
    // readers wait for it.
    .deletionClaim = L" in access exclusive mode",
    .deletionClaimEnd = nullptr,
    .deletionClaimSavepoint = L"kob_deletion_claim",
    .deletionUnderWay = nullptr,
    .madeTablesReferenceRev = true,
    .madeTableMark = L"",
    .markedTables = nullptr,
    .revisionReferences = nullptr,
    .dropForeignKey = nullptr,
    // A table made in pg_temp is the session's own temporary table, never
    // logged.
    .temporaryPrefix = L"",
    .temporaryLimit = 64,
    .temporarySchema = L"pg_temp",
    .temporaryIndexNamesSchema = false,
    .dropTemporaryIfExists = DropTableIfExists,
    .dropTemporary = L"drop table ",
};

const Dialect kSQLite{
    .now = L"datetime('now')",
    .idColumn = L"id integer not null primary key,",
    .lastingIdColumn = L"id integer not null primary key autoincrement,",
    .integerType = L"integer",
    .stringType = L"text",
    .stringUnitsPerCharacter = 0,
    .dateTimeType = L"datetime",
    .textType = L"text",
    .textMeansTextType = false,
    .greatest = L"max",
    .least = L"min",
    .nationalLiterals = false,
    .aggregableText = SameText,
    // Its unary plus.
    .indexlessColumn = L"+",
    .quoteOpen = L'"',
    .quoteClose = L'"',
    .identifierLimit = 9999,
    .identifierMeasure = NameMeasure::Utf16Units,
    .foldsUndelimitedNames = false,
    .hasSchema = false,
    .schemaLimit = 0,
    .schemaMeasure = NameMeasure::Utf16Units,
    .schemaLimitText = L"",
    .systemSchemas = kNoSchemas,
    .systemSchemasIgnoreCase = false,
    .reservedSchemaPrefix = nullptr,
    .namesIgnoreCase = true,
    .catalog = L"",
    .tableCount =
        [](const std::wstring&, const std::wstring& table) {
          return Query{L"select count(*) from sqlite_master where type='table' and name=:1",
                       {table}};
        },
    .indexCount =
        [](const std::wstring&, const std::wstring& table, const std::wstring& index) {
          return Query{L"select count(*) from sqlite_master where type='index' and "
                       L"tbl_name=:1 and name=:2",
                       {table, index}};
        },
    .columns =
        [](const std::wstring&, const std::wstring&, const std::wstring&,
           const std::wstring& quotedTable) {
          return Query{L"pragma table_info(" + quotedTable + L")", {}};
        },
    .tables =
        [](const std::wstring&) {
          return Query{L"select name from sqlite_master where type = 'table'", {}};
        },
    .objects =
        [](const std::wstring&) {
          return Query{L"select name, type from sqlite_master where type in ('table','view') "
                       L"and name "
                       L"not like 'sqlite|_%' "
                       L"escape '|'",
                       {}};
        },
    .leftoverObjects =
        L"select type, name from sqlite_master where type in ('table','view') and name "
        L"not like 'sqlite|_%' "
        L"escape '|' order by case type when 'view' then 0 else 1 end, name",
    // The library is linked; the option only records where it is.
    .libraryOption = L"SQLITE.LIBS",
    .libraryFile = L"libsqlite3.so",
    .connectStatement =
        [](const std::wstring&) { return std::wstring(L"pragma journal_mode = WAL"); },
    .connectBindsSchema = false,
    .counterReadsCommitted = false,
    .schemaObjectCount = L"",
    .keyComparesLength = false,
    .textDiffers = PlainInequality,
    // A writing transaction holds the database's one write lock from its
    // start.
    .counterLockHint = L"",
    .counterLockClause = L"",
    .activeSetBefore = L"create table ",
    .activeSetAfter = L" as select d_cur.* ",
    .exactKeyCollation = L"",
    .fixedRowsNameTheirId = false,
    .uniqueIndexCountsNulls = false,
    .referenceInColumn = true,
    .addColumnFillsRows = L"",
    .foreignKeyChecksOff = L"",
    .foreignKeyChecksOn = L"",
    .identityInsert = nullptr,
    .idsUpdatable = true,
    .deleteReadsOwnTableDerived = false,
    .currentViews = true,
    .dropIfExists = DropKindIfExists,
    .dropIfExistsBindsNames = false,
    // Its plain key gave deleted ids again before the rev table had an
    // autoincrement key.
    .rebuildsRevForLastingIds = true,
    .ddlCommits = false,
    .indexesInCreateTable = false,
    .revisionTableClaim = nullptr,
    .revisionWriterClaim = nullptr,
    .branchReadLock = L"",
    .turn = nullptr,
    .lockWaitBound = nullptr,
    .lockWaitBoundOutlivesTransaction = false,
    // Its writing transactions run one at a time anyway.
    .rowLockIsolation = dbkit::IsolationLevel::Serializable,
    .sessionLockClaim = nullptr,
    .sessionLockRelease = nullptr,
    .sessionLockFree = nullptr,
    .deletionClaim = nullptr,
    .deletionClaimEnd = nullptr,
    .deletionClaimSavepoint = nullptr,
    .deletionUnderWay = nullptr,
    .madeTablesReferenceRev = true,
    .madeTableMark = L"",
    .markedTables = nullptr,
    .revisionReferences = nullptr,
    .dropForeignKey = nullptr,
    // The connection's own temporary database.
    .temporaryPrefix = L"",
    .temporaryLimit = 9999,
    .temporarySchema = L"temp",
    .temporaryIndexNamesSchema = true,
    .dropTemporaryIfExists = DropTableIfExists,
    .dropTemporary = L"drop table ",
};

// A client code no table serves: Connect refuses it (SchemaNameProblem), so
// no statement formed from these texts ever runs.
const Dialect kUnsupported{
    .now = L"",
    .idColumn = L"",
    .lastingIdColumn = L"",
    .integerType = L"",
    .stringType = L"",
    .stringUnitsPerCharacter = 0,
    .dateTimeType = L"",
    .textType = L"",
    .textMeansTextType = false,
    .greatest = L"",
    .least = L"",
    .nationalLiterals = false,
    .aggregableText = SameText,
    .indexlessColumn = L"",
    .quoteOpen = L'"',
    .quoteClose = L'"',
    .identifierLimit = 9999,
    .identifierMeasure = NameMeasure::Utf16Units,
    .foldsUndelimitedNames = false,
    .hasSchema = true,
    .schemaLimit = 0,
    .schemaMeasure = NameMeasure::Utf16Units,
    .schemaLimitText = L"",
    .systemSchemas = kNoSchemas,
    .systemSchemasIgnoreCase = false,
    .reservedSchemaPrefix = nullptr,
    .namesIgnoreCase = true,
    .catalog = nullptr,
    .tableCount = InformationSchemaTableCount,
    .indexCount = [](const std::wstring&, const std::wstring&,
                     const std::wstring&) { return Query{}; },
    .columns = InformationSchemaColumns,
    .tables = InformationSchemaTables,
    .objects = InformationSchemaObjects,
    .leftoverObjects = L"",
    .libraryOption = nullptr,
    .libraryFile = nullptr,
    .connectStatement = [](const std::wstring&) { return std::wstring(); },
    .connectBindsSchema = false,
    .counterReadsCommitted = false,
    .schemaObjectCount = L"",
    .keyComparesLength = false,
    .textDiffers = PlainInequality,
    .counterLockHint = L"",
    .counterLockClause = L"",
    .activeSetBefore = L"",
    .activeSetAfter = L"",
    .exactKeyCollation = L"",
    .fixedRowsNameTheirId = false,
    .uniqueIndexCountsNulls = false,
    .referenceInColumn = false,
    .addColumnFillsRows = L"",
    .foreignKeyChecksOff = L"",
    .foreignKeyChecksOn = L"",
    .identityInsert = nullptr,
    .idsUpdatable = true,
    .deleteReadsOwnTableDerived = false,
    .currentViews = true,
    .dropIfExists = DropKindIfExists,
    .dropIfExistsBindsNames = false,
    .rebuildsRevForLastingIds = false,
    .ddlCommits = false,
    .indexesInCreateTable = false,
    .revisionTableClaim = nullptr,
    .revisionWriterClaim = nullptr,
    .branchReadLock = L"",
    .turn = nullptr,
    .lockWaitBound = nullptr,
    .lockWaitBoundOutlivesTransaction = false,
    .rowLockIsolation = dbkit::IsolationLevel::Serializable,
    .sessionLockClaim = nullptr,
    .sessionLockRelease = nullptr,
    .sessionLockFree = nullptr,
    .deletionClaim = nullptr,
    .deletionClaimEnd = nullptr,
    .deletionClaimSavepoint = nullptr,
    .deletionUnderWay = nullptr,
    .madeTablesReferenceRev = true,
    .madeTableMark = L"",
    .markedTables = nullptr,
    .revisionReferences = nullptr,
    .dropForeignKey = nullptr,
    .temporaryPrefix = L"",
    .temporaryLimit = 9999,
    .temporarySchema = L"",
    .temporaryIndexNamesSchema = false,
    .dropTemporaryIfExists = [](const std::wstring&,
                                const std::wstring&) { return std::wstring(); },
    .dropTemporary = L"",
};

}  // namespace

const Dialect& DialectOf(const ApplicationDatabaseTemplate& db) {
  const Dialect* dialect = FindDialect(db.GetClient());
  return dialect != nullptr ? *dialect : kUnsupported;
}

const Dialect* FindDialect(int client) {
  switch (client) {
    case dbkit::SQLServerClient: return &kSQLServer;
    case dbkit::MySQLClient: return &kMySQL;
    case dbkit::PostgreSQLClient: return &kPostgreSQL;
    case dbkit::SQLiteClient: return &kSQLite;
    default: return nullptr;
  }
}

// Declared with the identifiers' other texts (identifiertext.h), written
// here where the statement's forms are.
std::wstring DropIfExistsStatement(const ApplicationDatabaseTemplate& db, const std::wstring& name,
                                   bool view) {
  return DialectOf(db).dropIfExists(view ? L"view" : L"table", db.QualifiedTableName(name));
}

std::wstring MadeTableEnd(const ApplicationDatabaseTemplate& db) {
  const Dialect& dialect = DialectOf(db);
  if (dialect.madeTablesReferenceRev)
    return L", foreign key (revid) references " + db.QualifiedTableName(L"rev") + L"(id))";
  return L")" + std::wstring(dialect.madeTableMark);
}

}  // namespace kobdb

namespace {

using kobdb::Dialect;

bool IsPlainName(const std::wstring& name) {
  if (name.empty()) return false;
  for (wchar_t c : name) {
    const bool plain = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') ||
                       (c >= L'0' && c <= L'9') || c == L'_' || c == L'$';
    if (!plain) return false;
  }
  return true;
}

// The greater (sign "+") or lesser ("-") of e and n. Without the function:
// ((e+n) +/- abs(e-n))/2, with n in parentheses so that a negative number
// never makes "--", which opens a comment.
std::wstring BoundExpression(const wchar_t* function, const std::wstring& e, int n,
                             const wchar_t* sign) {
  const std::wstring num = std::to_wstring(n);
  if (function == nullptr)
    return L"((" + e + L"+(" + num + L")) " + sign + L" abs(" + e + L"-(" + num + L")))/2";
  return std::wstring(function) + L"(" + e + L"," + num + L")";
}

// Case-insensitive comparison of ASCII text, as the servers compare the
// names of their own schemas.
bool EqualsIgnoringCase(const std::wstring& a, const wchar_t* b) {
  std::size_t i = 0;
  for (; i < a.size() && b[i] != 0; ++i)
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  return i == a.size() && b[i] == 0;
}

bool IsSystemSchema(const Dialect& dialect, const std::wstring& name) {
  if (dialect.reservedSchemaPrefix != nullptr && name.rfind(dialect.reservedSchemaPrefix, 0) == 0)
    return true;
  for (const wchar_t* const* system = dialect.systemSchemas; *system != nullptr; ++system)
    if (dialect.systemSchemasIgnoreCase ? EqualsIgnoringCase(name, *system) : name == *system)
      return true;
  return false;
}

}  // namespace

const kobdb::Dialect& ApplicationDatabaseTemplate::DialectTable() const {
  return kobdb::DialectOf(*this);
}

std::wstring ApplicationDatabaseTemplate::NowExpression() const { return DialectTable().now; }

std::wstring ApplicationDatabaseTemplate::IdColumnDefinition() const {
  return DialectTable().idColumn;
}

std::wstring ApplicationDatabaseTemplate::LastingIdColumnDefinition() const {
  return DialectTable().lastingIdColumn;
}

std::wstring ApplicationDatabaseTemplate::IntegerType() const { return DialectTable().integerType; }

std::wstring ApplicationDatabaseTemplate::StringType(int n) const {
  const Dialect& dialect = DialectTable();
  if (dialect.stringUnitsPerCharacter == 0) return dialect.stringType;
  return dialect.stringType + (L"(" + std::to_wstring(dialect.stringUnitsPerCharacter * n) + L")");
}

std::wstring ApplicationDatabaseTemplate::DateTimeType() const {
  return DialectTable().dateTimeType;
}

std::wstring ApplicationDatabaseTemplate::StringFieldType() const {
  if (!DialectTable().textMeansTextType) return stringFieldType;
  std::wstring lower;
  for (wchar_t c : stringFieldType) lower += static_cast<wchar_t>(std::towlower(c));
  return lower == L"text" ? TextType() : stringFieldType;
}

std::wstring ApplicationDatabaseTemplate::TextType() const { return DialectTable().textType; }

std::wstring ApplicationDatabaseTemplate::GreatestExpression(const std::wstring& e, int n) const {
  return BoundExpression(DialectTable().greatest, e, n, L"+");
}

std::wstring ApplicationDatabaseTemplate::LeastExpression(const std::wstring& e, int n) const {
  return BoundExpression(DialectTable().least, e, n, L"-");
}

std::wstring ApplicationDatabaseTemplate::QuoteName(std::wstring name, int quote) const {
  if (quote == 0 && IsPlainName(name)) return name;
  const Dialect& dialect = DialectTable();
  std::wstring out(1, dialect.quoteOpen);
  for (wchar_t c : name) {
    out += c;
    if (c == dialect.quoteClose) out += dialect.quoteClose;
  }
  out += dialect.quoteClose;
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
  const Dialect& dialect = DialectTable();
  return kobdb::TruncateIdentifier(name, dialect.identifierLimit, dialect.identifierMeasure);
}

std::wstring ApplicationDatabaseTemplate::TemporaryTableName(const std::wstring& name) const {
  const Dialect& dialect = DialectTable();
  return dialect.temporaryPrefix +
         kobdb::TruncateIdentifier(name,
                                   dialect.temporaryLimit - std::wcslen(dialect.temporaryPrefix),
                                   dialect.identifierMeasure);
}

std::wstring ApplicationDatabaseTemplate::QualifiedTemporaryTableName(
    const std::wstring& name) const {
  const Dialect& dialect = DialectTable();
  const std::wstring table = TemporaryTableName(name);
  if (dialect.temporarySchema == nullptr) return QualifiedTableName(table);
  if (*dialect.temporarySchema == L'\0') return QuoteTableName(table);
  return std::wstring(dialect.temporarySchema) + L"." + QuoteTableName(table);
}

std::wstring ApplicationDatabaseTemplate::TemporaryIndexStatement(
    const std::wstring& name, const std::wstring& column) const {
  const Dialect& dialect = DialectTable();
  const std::wstring index = QuoteName(TruncateName(TemporaryTableName(name) + L"_i_idx"), 1);
  if (dialect.temporaryIndexNamesSchema)
    return L"create index " + std::wstring(dialect.temporarySchema) + L"." + index + L" on " +
           QuoteTableName(TemporaryTableName(name)) + L"(" + column + L")";
  return L"create index " + index + L" on " + QualifiedTemporaryTableName(name) + L"(" + column +
         L")";
}

std::wstring ApplicationDatabaseTemplate::DropTemporaryTableStatement(const std::wstring& name,
                                                                      bool ifExists) const {
  const Dialect& dialect = DialectTable();
  const std::wstring qualified = QualifiedTemporaryTableName(name);
  if (ifExists) return dialect.dropTemporaryIfExists(qualified, TemporaryTableName(name));
  return dialect.dropTemporary + qualified;
}

std::wstring ApplicationDatabaseTemplate::SchemaName() const {
  return DialectTable().hasSchema ? schema : std::wstring();
}

std::wstring ApplicationDatabaseTemplate::ConnectStatement() const {
  return DialectTable().connectStatement(QuoteName(schema, 1));
}

std::wstring ApplicationDatabaseTemplate::SchemaNameProblem() const {
  if (kobdb::FindDialect(client) == nullptr)
    return L"Unsupported database client code " + std::to_wstring(client);
  const Dialect& dialect = DialectTable();
  if (!dialect.hasSchema) return std::wstring();
  const std::wstring intro = L"The application database name " + schema;
  if (schema.empty()) return L"The application database has no name";
  if (schema.find(L'\0') != std::wstring::npos)
    return L"The application database name holds a NUL character";
  if (kobdb::IdentifierLength(schema, dialect.schemaMeasure) > dialect.schemaLimit)
    return intro + L" is longer than the " + std::to_wstring(dialect.schemaLimit) +
           dialect.schemaLimitText;
  if (IsSystemSchema(dialect, schema)) return intro + L" is the name of a system schema";
  return std::wstring();
}

std::wstring ApplicationDatabaseTemplate::SchemaObjectCountStatement() const {
  return DialectTable().schemaObjectCount;
}

std::wstring ApplicationDatabaseTemplate::QualifiedCatalogueName(const std::wstring& name) const {
  const std::wstring schemaName = SchemaName();
  if (schemaName.empty()) return QuoteName(name, 1);
  return QuoteName(schemaName, 1) + L"." + QuoteName(name, 1);
}

std::wstring ApplicationDatabaseTemplate::CatalogueName(const std::wstring& name) const {
  // QuoteTableName leaves plain names undelimited when table names are not
  // quoted.
  if (!DialectTable().foldsUndelimitedNames || QuoteTableName(name) != name) return name;
  std::wstring folded = name;
  for (auto& c : folded)
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  return folded;
}

std::wstring ApplicationDatabaseTemplate::KeyCondition(int n) const {
  const std::wstring marker = L":" + std::to_wstring(n);
  // The lengths in bytes tell "a" from "a ".
  if (DialectTable().keyComparesLength)
    return L"key_=" + marker + L" and datalength(key_)=datalength(" + marker + L")";
  return L"key_=" + marker;
}

std::wstring ApplicationDatabaseTemplate::TextDiffers(const std::wstring& a,
                                                      const std::wstring& b) const {
  return DialectTable().textDiffers(a, b);
}

std::wstring ApplicationDatabaseTemplate::CounterSelectStatement() const {
  const Dialect& dialect = DialectTable();
  return L"select value from " + QualifiedTableName(L"kvtable") + dialect.counterLockHint +
         L" where " + KeyCondition(1) + dialect.counterLockClause;
}
