// What differs between the four databases in the statements of the database
// layer: one table per database, read side by side in dialect.cpp. The
// dialect functions of ApplicationDatabaseTemplate and every other source of
// the layer read the differences from here and test no client code, so that
// another database is a back end of the kit and a table here.
#ifndef KOBDB_SRC_DIALECT_H_
#define KOBDB_SRC_DIALECT_H_

#include <string>
#include <vector>

#include "dbkit/dbkit.h"
#include "nametruncation.h"

class ApplicationDatabaseTemplate;

namespace kobdb {

// A statement and the texts bound to its markers :1, :2, ... in order.
struct Query {
  std::wstring text;
  std::vector<std::wstring> values;
};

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
  // String literals are written N'...' (Unicode literals) rather than '...'.
  bool nationalLiterals;
  // A text column (of the configured string field type) as an aggregate
  // function takes it.
  std::wstring (*aggregableText)(const std::wstring& column);
  // Written before a column in a condition, keeps the planner from starting
  // at the column's index; empty where no such hint is needed.
  const wchar_t* indexlessColumn;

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
  // Names of tables and views compare without regard to letter case; false
  // where the catalogue's names (undelimited ones folded) compare exactly.
  bool namesIgnoreCase;

  // --- Catalogue -------------------------------------------------------------
  // The catalogue (table_catalog) of the information schema: a fixed name,
  // or null for the database the connect string names after its '@'; empty
  // where there is none.
  const wchar_t* catalog;
  // The count of the tables named `table` in the schema.
  Query (*tableCount)(const std::wstring& schema, const std::wstring& table);
  // The count of the indexes named `index` of the table.
  Query (*indexCount)(const std::wstring& schema, const std::wstring& table,
                      const std::wstring& index);
  // The columns of the table as rows (ordinal position, name), in order;
  // quotedTable is the table's name delimited, catalog the catalogue (may
  // be empty: the connected database's is the only one visible).
  Query (*columns)(const std::wstring& catalog, const std::wstring& schema,
                   const std::wstring& table, const std::wstring& quotedTable);
  // The names of the tables in the schema.
  Query (*tables)(const std::wstring& schema);
  // The tables and views in the schema as rows (name, type); the type of a
  // view is "view" in any letter case.
  Query (*objects)(const std::wstring& schema);
  // Without schemas: every table and view left in the database, as rows
  // (type, name), views first; empty where there are schemas.
  const wchar_t* leftoverObjects;

  // --- Statements ----------------------------------------------------------
  // The kit's option naming the client library file, and the file (in the
  // program's directory); null where the kit takes no such option.
  const wchar_t* libraryOption;
  const wchar_t* libraryFile;
  // The statement Connect runs, from the delimited schema name; it takes
  // the schema name as :1 when connectBindsSchema.
  std::wstring (*connectStatement)(const std::wstring& quotedSchema);
  bool connectBindsSchema;
  // Draws from a counter at read committed: a serializable transaction
  // fails when another transaction committed the locked row meanwhile.
  bool counterReadsCommitted;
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
  // The key column of kvtable is followed by this collation, so that it
  // compares exactly; empty where its type does anyway.
  const wchar_t* exactKeyCollation;
  // The fixed rows of the revision support tables name their id: the
  // database hands out auto-numbers that a rolled back insert has used.
  bool fixedRowsNameTheirId;
  // A unique index counts nulls as equal: a unique index over a nullable
  // column leaves rows with a null out ("where <column> is not null").
  bool uniqueIndexCountsNulls;
  // A column added with a reference names it in its definition ("add c
  // integer references t(id)") rather than in a constraint of its own ("add
  // c integer, add foreign key (c) references t(id)").
  bool referenceInColumn;
  // Follows "alter table ... add <column> ... default ..." so that existing
  // rows get the default too; empty where they get it anyway.
  const wchar_t* addColumnFillsRows;
  // The statements switching the connection's foreign-key checks off and on
  // again; empty where every statement keeps them (checked at its end).
  const wchar_t* foreignKeyChecksOff;
  const wchar_t* foreignKeyChecksOn;
  // Explicit values go into an identity column only while this switch,
  // followed by the qualified table and " on" (" off"), holds; null where
  // they go in freely.
  const wchar_t* identityInsert;
  // An id column can be updated; false where rows move to new ids by copy.
  bool idsUpdatable;
  // A delete whose condition selects from its own table reads it through a
  // derived table ("in (select t.c from (...) as t)").
  bool deleteReadsOwnTableDerived;
  // Identifiers get a current_ view of their data.
  bool currentViews;
  // Drops the view or table (kind "view" or "table"; qualified) when it
  // exists; takes the schema as :1 and the undelimited name as :2 when
  // dropIfExistsBindsNames.
  std::wstring (*dropIfExists)(const std::wstring& kind, const std::wstring& qualified);
  bool dropIfExistsBindsNames;
  // A rev table made before its ids were lasting is made again with
  // lastingIdColumn when opened (MakeRevisionIdsLasting).
  bool rebuildsRevForLastingIds;

  // --- Transactions and DDL ------------------------------------------------
  // A DDL statement commits the open transaction and runs outside any.
  bool ddlCommits;
  // The indexes of the tables an element space or an identifier gets are
  // declared in their create table statements: where DDL commits, a data
  // table made by a creation attempt that ended before its index would stand
  // without it, and the attempt run again uses the table it finds. And on
  // MySQL an index made on a table once it exists waits (in the server's
  // metadata locks) for the transactions that use the table, and holds back
  // those that ask for it later, while they hold row locks others wait for:
  // a cycle of metadata and row locks that neither the server's deadlock
  // detection nor the engine's sees, until the lock wait time-out. For a
  // table that references rev (madeTablesReferenceRev), those are every
  // writer of rev.
  bool indexesInCreateTable;
  // Taken first, before any row lock ("lock table " + rev + this), in a
  // transaction that creates tables referencing rev or removes branches;
  // null where none is needed. It waits for rev's writers and holds new ones
  // back until the transaction ends. On PostgreSQL a foreign key to rev
  // takes this lock anyway: asked for after the transaction's own row locks,
  // writers waiting for those would deadlock with it. And a removal, which
  // reads much of what every writer writes, would otherwise lose to one
  // writer or another at every attempt; taken before the transaction's
  // snapshot, the lock lets it see every writer it waited for.
  const wchar_t* revisionTableClaim;
  // Taken first in a commit's transaction, before it reads anything ("lock
  // table " + rev + this); null where none is needed. The lock rev's writers
  // hold anyway (a commit takes it with its revision row): it waits for a
  // transaction that took revisionTableClaim, and one that asks for that
  // claim later waits for the commit. So a commit reads its branch and its
  // category's definitions after a category creation or a branch removal
  // under way has committed, and none comes between those reads and its
  // writes: at read committed its plain reads would pass the claim, and it
  // would write through what the claimant replaced or removed meanwhile.
  const wchar_t* revisionWriterClaim;
  // Ends the read of the head row of the branch a commit writes on: a
  // share lock where a removal of the branch under way could otherwise be
  // passed by the commit's read committed read, and met only by its
  // revision row's reference (MySQL), so that the read waits for the
  // removal and then finds the branch gone; empty where the commit has
  // waited for any removal already (revisionWriterClaim) or reads at
  // serializable.
  const wchar_t* branchReadLock;
  // The turn of a writer in the conflicts of its application database,
  // taken first in every transaction of work that runs again after a
  // conflict (ApplicationDatabaseTemplate::Turn), before any row lock and,
  // on PostgreSQL, before the transaction's snapshot: shared by every such
  // writer, or `alone` by one that lost too often, which waits for the
  // writers that hold it and holds back those that ask for it later, so
  // that its next attempt runs beside no other. A lock the database queues
  // fairly: a writer that asks after the one waiting alone waits behind it.
  // On PostgreSQL a table lock on kvtable (row share and exclusive: plain
  // reads pass, every writer of kvtable waits for one alone); on MySQL a
  // locking read of the "identification" row, which no one writes. Null
  // where writing transactions are serialised anyway (SQLite) or no turn is
  // taken. Where ddlCommits, it is taken again after every DDL statement
  // (ApplicationDatabaseTemplate::ResumeTurn).
  Query (*turn)(const std::wstring& kvtable, bool alone);
  // How long a transaction's statements may wait for a lock: the statement
  // that bounds every wait of the transaction about to begin to
  // `milliseconds` (above 0), or, with 0, lifts the bound; a wait that would
  // last longer fails as a conflict (a lock wait time-out). Where
  // lockWaitBoundOutlivesTransaction the bound is a setting of the session
  // (MySQL: InnoDB's row locks and the server's metadata locks, in whole
  // seconds), set again only when it changes and lifted before a transaction
  // without one; elsewhere it is the transaction's own (PostgreSQL's
  // lock_timeout, set locally) and nothing is run without one. Null where no
  // such bound is set (SQLite's writers wait for its one write lock through
  // the kit's busy handler).
  Query (*lockWaitBound)(long milliseconds);
  bool lockWaitBoundOutlivesTransaction;
  // The isolation level of a transaction whose decisions the rows it locks
  // or writes guard (ApplicationDatabaseTemplate::Isolation::kRowLocks: a
  // commit, a setting): read committed where the database's row locks and
  // unique keys do that, so that such a transaction neither takes locks on
  // what it reads (MySQL's serializable reads lock ranges that other
  // writers insert into) nor conflicts with other writers for what it reads
  // (PostgreSQL's serializable reads of many rows end up as locks on whole
  // tables); serializable elsewhere.
  dbkit::IsolationLevel rowLockIsolation;
  // A lock of the connection's session, named by :1, that outlives the
  // transactions begun while it is held: taken (waiting at most :2 whole
  // seconds; the statement answers 1 when it got it) before a category
  // creation's first transaction and let go after its last, where DDL
  // commits and a creation is so several transactions; null elsewhere,
  // where the creation's one transaction decides alone. A re-declaration
  // holds a second one, of its category, which the category's commits ask
  // about: sessionLockFree answers 1 while no session holds the lock named
  // by :1, 0 while one does.
  const wchar_t* sessionLockClaim;
  const wchar_t* sessionLockRelease;
  const wchar_t* sessionLockFree;
  // A deletion of the application database first waits for every
  // transaction that has read kvtable, and holds back those that would read
  // it, by "lock table " + kvtable + deletionClaim; then runs
  // deletionClaimEnd when it is not null. Null where no claim is made:
  // SQLite, whose writing transactions run one at a time (a commit's, its
  // read of the stamp included, holds the write lock from its begin), and
  // SQL Server, which no server here checks. On PostgreSQL the lock is held
  // to the end of the deletion's one transaction, so that a reader of the
  // creation stamp waits for the deletion and then finds the tables gone;
  // it is the transaction's first statement, before its snapshot, so that
  // the deletion reads what the transactions it waited for wrote, and it is
  // taken under the savepoint deletionClaimSavepoint, to which a claim that
  // finds no kvtable rolls back; the deletion's later lock waits are
  // bounded (lockWaitBound). Where DDL commits, the deletion is several
  // transactions: the lock is let go at once (deletionClaimEnd), and the
  // deletion holds the session lock named by its schema
  // (kobdb::DeletionLockName) from before it to the end, which the read of
  // the creation stamp asks about in deletionUnderWay, a column answering 1
  // while no session holds the lock named by :2.
  const wchar_t* deletionClaim;
  const wchar_t* deletionClaimEnd;
  const wchar_t* deletionClaimSavepoint;
  const wchar_t* deletionUnderWay;

  // --- The tables a category creation makes ------------------------------
  // Whether the data and namespace tables a category creation makes declare
  // their column revid a foreign key to rev, as the fixed tables do. Not on
  // MySQL: for every statement that writes rev (a commit's revision row, a
  // new branch, a status change, a deletion) the server opens and locks
  // every table whose foreign key references rev, at a cost that grows with
  // the square of their number (a tenth of a second a statement at 4 000
  // such tables, the tables of 1 000 categories). There revid names its
  // revision by value: a commit writes rows of its own new revision only,
  // inserted in its transaction, and a removal of revisions deletes or moves
  // their rows first, in a serializable transaction whose reads lock what a
  // commit would insert into; nothing else deletes from rev.
  bool madeTablesReferenceRev;
  // Follows the closing parenthesis of the create table statement of such a
  // table: a mark (a comment of the table) by which markedTables tells it
  // from the tables of others where it carries no foreign key to rev; empty
  // where there is none.
  const wchar_t* madeTableMark;
  // The tables of the schema :1 carrying madeTableMark, as one column of
  // names; null where there is no mark.
  const wchar_t* markedTables;
  // The foreign keys of a column revid to the table :2 (rev) in the schema
  // :1, as rows (table, constraint): those of the tables a category creation
  // made where they carry one, as on MySQL those of earlier builds do. Read
  // where a creation that dies part-way leaves the tables it made (DDL
  // commits), which are told from others' tables by them and by the mark
  // (with "select 1 from <table> limit 1" to tell an empty one), and where
  // those of earlier builds are dropped (dropForeignKey); null elsewhere.
  const wchar_t* revisionReferences;
  // Where made tables carry no foreign key to rev: the statement that drops
  // the foreign key of a table an earlier build made (the qualified table,
  // the delimited constraint) without copying the table, so that it takes a
  // moment. Null elsewhere.
  std::wstring (*dropForeignKey)(const std::wstring& qualifiedTable,
                                 const std::wstring& constraint);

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
// The table of db's database; a table of empty texts for a client code no
// table serves (Connect refuses it, so no statement formed from it runs).
const Dialect& DialectOf(const ApplicationDatabaseTemplate& db);

}  // namespace kobdb

#endif  // KOBDB_SRC_DIALECT_H_
