// One open connection to one application database: connection settings,
// connecting and preparing the schema, transactions, the text of the last
// database error, the SQL dialect functions every statement of the database
// layer is written with, the key-value store, persistent counters, deleting
// an application database, and creating, verifying and upgrading the ten
// revision support tables.
//
// Nothing here throws to the caller except the catalogue questions (marked
// below), which let the kit's exception pass: every other operation catches
// the kit's exception, keeps its full text as the last error
// (getErrorMessage, marked as the database's own text) and returns its
// failure value (0 or false).
// Every statement is logged at TRACE on "KOBDB.ApplicationDB" as
// "Executing query: " + text; bound values are never logged.
//
// One object serves one thread at a time; it takes no locks. Statements run
// one after another through the one command; a new statement ends the result
// of the previous one.
#ifndef KOBDB_APPLICATIONDATABASETEMPLATE_H_
#define KOBDB_APPLICATIONDATABASETEMPLATE_H_

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <log4cxx/logger.h>

#include "dbkit/dbkit.h"

namespace kobdb {
struct Dialect;
struct TableDefinition;
}  // namespace kobdb

class ApplicationDatabaseTemplate {
 public:
  // The schema version this build creates and upgrades to.
  static const wchar_t* const kRequiredVersion;

  // client is the kit's client code (3 SQL Server, 9 MySQL, 10 PostgreSQL,
  // 11 SQLite). For SQLite connectString is the database file path; for the
  // servers the kit's "server@database" form. schema is the application
  // database name (the schema holding its tables on the servers). password is
  // handed to the kit at connect time and written nowhere else.
  ApplicationDatabaseTemplate(const std::wstring& connectString, const std::wstring& schema,
                              const std::wstring& user, const std::wstring& password, int client,
                              const std::wstring& stringFieldType, int quoteNames);
  ~ApplicationDatabaseTemplate();
  ApplicationDatabaseTemplate(const ApplicationDatabaseTemplate&) = delete;
  ApplicationDatabaseTemplate& operator=(const ApplicationDatabaseTemplate&) = delete;

  // --- Error text -------------------------------------------------------
  // Logs "Error reported by database: " + text at TRACE (escaped and cut,
  // Common::logText), keeps it, returns 0. The text is the database layer's
  // own: a refusal or a mismatch it found, worded by this layer.
  int setErrorMessage(const wchar_t* text);
  // The same for the text of a database kit exception: the words of the
  // database server or its client library, which may name constraints,
  // relations, server processes and the values of a row. Kept marked as such
  // (errorIsDatabaseText, and errorIsConflict when `conflict`) until the
  // next error or getErrorMessage.
  int setDatabaseErrorMessage(const std::wstring& text, bool conflict = false);
  // Whether the kept error text came through setDatabaseErrorMessage.
  bool errorIsDatabaseText() const { return errorIsDatabaseText_; }
  // Whether the kept error text is the database's word that the statement
  // lost to a concurrent transaction (IsConflict): expected under load, and
  // the work runs again.
  bool errorIsConflict() const { return errorIsConflict_; }
  // The last error text; clears it (and its mark).
  std::wstring getErrorMessage();

  // --- Conflicts between transactions -------------------------------------
  // Whether running the same work again in a new transaction may mend the
  // failure: the database could not serialize the transaction with a
  // concurrent one, or chose it as the victim of a deadlock.
  static bool IsConflict(const dbkit::Exception& e);
  // How many statements and commits on this connection have failed for a
  // conflict, ever: those whose text the layer keeps, and those it reports
  // only as an empty result (PermissionsGranted) or a log line (restoring a
  // session setting). A transaction during which the count moved is lost,
  // whatever its operations returned.
  long ConflictCount() const { return conflictCount; }
  // Counts e when it is a conflict; the layer's catch sites call it. Work
  // that lost to a conflict runs again as ConflictBackoff says.
  void NoteFailure(const dbkit::Exception& e);
  // Counts a failure that the caller knows to be a conflict although the
  // database reports it otherwise (a key that a concurrent transaction
  // took between a lookup and an insert); the error text kept next is
  // marked as a conflict's (errorIsConflict).
  void NoteConflict();
  // Whether the open transaction lost to a conflict: a statement of it
  // failed for one (NoteFailure, NoteConflict). Such a transaction is never
  // committed, and MySQL has rolled it back already (with the turn it
  // began with), so that a further statement would run in a new
  // transaction beside writers that wait for their turn, and may make one
  // that goes alone lose. Until the transaction ends (BeginTransaction,
  // CommitTransaction, RollbackTransaction) every statement the layer
  // runs fails at once, as a conflict (kobdb::SetText), as PostgreSQL's
  // statements do in an aborted transaction; a session setting is still
  // restored (kobdb::ScopedSetting).
  bool TransactionLost() const;
  // The kind of conflict it lost to.
  dbkit::ErrorKind LostTo() const { return lostTo_; }

  // --- Dialect functions --------------------------------------------------
  std::wstring NowExpression() const;
  std::wstring IdColumnDefinition() const;  // ends with a comma
  // The id column of the rev table: its numbers (branch and revision ids)
  // are never handed out again, also after their rows are deleted. Ends
  // with a comma.
  std::wstring LastingIdColumnDefinition() const;
  std::wstring IntegerType() const;
  // The type of names and labels of up to n characters. They compare exactly
  // on every database but SQL Server; on MySQL they are stored as UTF-8
  // bytes (varbinary of 4n), as its text types are utf8mb3 (nvarchar) or
  // compare with trailing blanks ignored.
  std::wstring StringType(int n) const;
  std::wstring DateTimeType() const;
  // The type of free-text columns: the configured string field type, except
  // that "text" is TextType on SQL Server and MySQL.
  std::wstring StringFieldType() const;
  // The type of columns that are plain text whatever the configuration says:
  // nvarchar(max) on SQL Server (whose text is not Unicode), text in utf8mb4
  // on MySQL.
  std::wstring TextType() const;
  std::wstring GreatestExpression(const std::wstring& e, int n) const;
  std::wstring LeastExpression(const std::wstring& e, int n) const;
  // Delimits name in the dialect's identifier quotes (a closing quote inside
  // is doubled). With quote 0 a non-empty name of ASCII letters, digits, '_'
  // and '$' comes back unchanged.
  std::wstring QuoteName(std::wstring name, int quote) const;
  std::wstring QuoteTableName(std::wstring name) const;
  // The delimited schema, '.', and the table through QuoteTableName; on
  // SQLite the table alone.
  std::wstring QualifiedTableName(std::wstring table) const;
  // Shortens a name that reaches the dialect's identifier limit to a prefix
  // and a hash of the whole name. The limit counts UTF-16 code units, on
  // PostgreSQL UTF-8 bytes; the prefix never splits a character.
  std::wstring TruncateName(std::wstring name) const;
  // Temporary tables (the active-set tables of pulls) are private to the
  // connection that makes them and gone when it closes, also when its
  // process dies. name is the untruncated name (kobdb::ActiveSetTableName).
  // The name as the catalogue knows it: prefixed where the database marks
  // temporary tables by name, and shortened like TruncateName.
  std::wstring TemporaryTableName(const std::wstring& name) const;
  // The name qualified as statements write it.
  std::wstring QualifiedTemporaryTableName(const std::wstring& name) const;
  // "create index <name>_i_idx on <table>(column)".
  std::wstring TemporaryIndexStatement(const std::wstring& name, const std::wstring& column) const;
  // Drops the temporary table, and only a temporary one; with ifExists
  // nothing when there is none.
  std::wstring DropTemporaryTableStatement(const std::wstring& name, bool ifExists) const;
  // The schema name on the servers, empty on SQLite.
  std::wstring SchemaName() const;
  // The statement Connect runs after connecting.
  std::wstring ConnectStatement() const;
  // Why the application database name cannot be the schema (on MySQL the
  // database) of its tables on this server: longer than the server allows
  // (it would be cut into a name another application database may share),
  // a system schema, or holding a NUL character. Empty when it can, and
  // always on SQLite. Connect refuses such a name before it connects, and
  // refuses a client code no dialect serves the same way.
  std::wstring SchemaNameProblem() const;
  // The count of the objects left in the schema, its marker :1 the schema
  // name; empty on SQLite. Deletion drops the schema only when it is 0.
  std::wstring SchemaObjectCountStatement() const;
  // name (as the catalogue holds it) delimited and qualified by the schema.
  std::wstring QualifiedCatalogueName(const std::wstring& name) const;
  // name as the catalogue holds it once created through QuoteTableName: on
  // PostgreSQL an undelimited name is folded to lower case.
  std::wstring CatalogueName(const std::wstring& name) const;
  // The condition selecting the key-value row whose key equals marker :n,
  // exactly (letter case and trailing blanks count on every database).
  std::wstring KeyCondition(int n) const;
  // The condition that the texts (expressions) a and b differ, letter case
  // and trailing blanks counting on every database, as in names: value
  // columns of the configured string type may have a collation that ignores
  // them.
  std::wstring TextDiffers(const std::wstring& a, const std::wstring& b) const;
  // The select of a counter's value (key :1) that locks its row until the
  // transaction ends, so that concurrent drawers wait for each other; a
  // setting's too.
  std::wstring CounterSelectStatement() const;

  // --- Connection and transactions (1 on success, 0 with the error kept) --
  // programDir: the program directory (kept for the kit's SQLite library
  // option; the library is linked here).
  int Connect(const std::wstring& programDir);
  // The turn BeginTransaction takes in the conflicts between the writers of
  // the application database, before anything else: none (reads, and work
  // that is not run again), shared (every attempt of work run again after a
  // conflict), or alone (the attempt of work that lost too often: it waits
  // for the shared holders and holds every later writer back, so it runs
  // beside none of them). Where the dialect has no turn lock, none is taken.
  // A transaction guarded by row locks takes none (Isolation::kRowLocks).
  // The caller that sets it sets back what was there before.
  enum class Turn { kNone, kShared, kAlone };
  void SetTurn(Turn turn) { turn_ = turn; }
  Turn GetTurn() const { return turn_; }
  // When the work of the transactions begun from now on must be done, or
  // none (the default): each transaction BeginTransaction opens bounds every
  // wait of its statements for a lock, the turn's first, by the time left
  // then (on MySQL in whole seconds, at least one), and a wait that would
  // last longer fails as a conflict, so that no other writer, however long
  // its transaction, keeps the work waiting past its budget. ConflictRetry
  // sets it from its budget and sets back what was there before.
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;
  void SetLockWaitDeadline(Deadline deadline) { lockWaitDeadline_ = deadline; }
  Deadline GetLockWaitDeadline() const { return lockWaitDeadline_; }
  // How a transaction stands beside concurrent ones. kSerializable: the
  // database's serializable level, and the turn, when one is set.
  // kRowLocks: for work whose every decision is guarded by the rows it
  // locks or writes, their row locks and unique keys (a commit: see
  // commitworker.cpp; a setting, which locks its key's row): read committed
  // on the servers, so that it reads without locks, and without a turn: it
  // loses only to a writer of those very rows, and a commit, which may write
  // for minutes, never holds back the writers that wait for their turn.
  enum class Isolation { kSerializable, kRowLocks };
  // The isolation level, auto-commit off, the bound of its lock waits; then
  // the turn, when one is set and the isolation takes one. A turn that
  // fails (a deadlock with it, or a wait for it that ran out, is a
  // conflict) fails the begin.
  int BeginTransaction(Isolation isolation = Isolation::kSerializable);
  // Where a DDL statement commits the open transaction (DdlCommits), its
  // turn went with it: the statements after it run in a new transaction,
  // which takes the turn again here, first, as BeginTransaction's did, so
  // that nothing of a writer runs outside its turn. Nothing in auto-commit
  // mode, where the transaction took no turn (none set, or one guarded by
  // row locks), or where DDL commits nothing. Throws
  // dbkit::Exception (kobdb::Execute calls it after such a statement).
  void ResumeTurn();
  // Run first (after the turn), before any row lock, in a transaction that
  // may create tables referencing rev or removes branches: on PostgreSQL it
  // takes a lock on rev that waits for rev's writers and holds new ones back
  // until the transaction ends, so that the transaction neither deadlocks
  // with them nor loses to them at every attempt. Nothing elsewhere.
  int ClaimRevisionTable();
  // Run first in a commit's transaction, before it reads anything: on
  // PostgreSQL it takes the lock on rev that rev's writers hold (the commit's
  // revision row would take it anyway), which waits for a transaction that
  // ran ClaimRevisionTable and holds back one that runs it later until the
  // commit ends; so the commit reads its branch and its category's
  // definitions as such a writer left them, and none comes between those
  // reads and its writes. Nothing elsewhere.
  int JoinRevisionWriters();
  // Whether a DDL statement commits the open transaction (MySQL): what a
  // transaction wrote before its first DDL statement stands from then on.
  bool DdlCommits() const;
  // Where a DDL statement commits (DdlCommits), a category creation is
  // several transactions, and no lock of one of them keeps the creation of
  // another connection, of this process or another, from coming between
  // them. This lock of the session, one per application database, is held
  // from ClaimCategoryCreation to ReleaseCategoryCreation (or the session's
  // end), across transactions: a second claim waits for the first one's
  // release. Claimed with no transaction open. 1 when held, and where none
  // is needed (there the creation's one transaction decides alone, under
  // ClaimRevisionTable or the database's own locks). 0 with a text when the
  // statement failed, or when `wait` passed first: the creation waited for
  // a concurrent one, counted as a conflict (NoteConflict) so that it runs
  // again as work that lost to one does. Once held, the tables a creation
  // that died part-way left behind are dropped (DropAbandonedTables; a
  // failure there is logged and the claim stands).
  int ClaimCategoryCreation(std::chrono::seconds wait);
  // 1; 0 with a text when the release failed, and the session may hold the
  // lock still: it must then end.
  int ReleaseCategoryCreation();
  // Where DDL commits, a re-declaration of a category writes its system
  // revision in its first transaction and its new definitions and content in
  // later ones, and none of its row locks spans them: a commit of the
  // category that reads the definitions in between would write through the
  // ones it replaces, after its system revision. So a re-declaration holds
  // this lock of the session, one per category, from before its system
  // revision to after its last transaction (ClaimCategoryDeclaration to
  // ReleaseCategoryDeclaration, or the session's end), while it holds the
  // category lock, and a commit asks CategoryDeclarationSettled once its
  // revision row is written, before it reads the definitions: a
  // re-declaration that claims the lock later writes its system revision
  // after the commit's, and one that let it go has committed what the
  // commit then reads. Return values as for the category lock; where none
  // is needed, 1.
  int ClaimCategoryDeclaration(int category, std::chrono::seconds wait);
  int ReleaseCategoryDeclaration(int category);
  // 1 when no session holds the declaration lock of `category` (and where
  // there is none); 0 with a text when one does, counted as a conflict
  // (NoteConflict): a re-declaration is under way, and the commit runs
  // again, without waiting for it in its transaction. 0 with the database's
  // text when the statement failed.
  int CategoryDeclarationSettled(int category);
  int CommitTransaction();    // auto-commit on, which commits
  int RollbackTransaction();  // rollback, then auto-commit on

  // --- Key-value store and counters (table kvtable) ----------------------
  // No row: false with "Key not found in application database", value kept.
  // Keys and values are bound as they are, not copied (a client may send
  // megabytes).
  bool GetValue(std::wstring_view key, std::wstring& value);
  // The keys "kobversion", "identification" and "authentication" are
  // refused (false, error text unchanged). Reads the key's row with a lock
  // (CounterSelectStatement), so that it decides nothing on a row another
  // transaction changes: safe at Isolation::kRowLocks.
  bool SetValue(std::wstring_view key, std::wstring_view value);
  // The counter "integerKey-" + name plus one, stored back; 0 on failure.
  // Called with no transaction open, it draws in a transaction of its own and
  // draws again (within ConflictBackoff's budget) when the draw failed for a
  // serialization failure, a deadlock or another drawer's first value, so
  // that concurrent drawers all get their numbers; it fails only for another
  // error, or when the budget is spent. Inside the caller's transaction it draws once. A
  // stored value that is not a whole number of 0 or more is an error.
  int NextUniqueInteger(const std::wstring& name);

  // Drops the tables and views the application database consists of (its
  // ten tables, the data, namespace and active-set tables and current_ views
  // its definitions name), then, on the servers, the schema when nothing
  // else is left in it; on SQLite also whatever else the database file,
  // which is the application database's alone, holds. Another application's
  // tables in a shared schema stay.
  // Before it drops anything it waits for every transaction that has read
  // kvtable, and keeps those after it from passing it (see
  // CreationStands), so that work that saw the creation stand inside its
  // transaction ends before the creation goes: on PostgreSQL by a lock on
  // kvtable held to the end of the caller's transaction (none when called
  // outside one, where every drop is a transaction of its own), after
  // which it waits for each table it drops no longer than
  // ConflictBackoff::kCallBudget (or the caller's earlier lock-wait
  // deadline): a table still in use then fails it as a conflict, with a
  // text for the client, since its holder may be waiting for that lock on
  // kvtable in turn (a pull with rows unread); where DDL
  // commits (MySQL), where the deletion is many transactions, by the
  // deletion lock of its session, which it holds (with the category lock,
  // waiting for a category creation under way as long as another creation
  // would) from then to its end. A connection whose session may still hold
  // one (the release failed: a WARN line) must not be pooled again; the
  // caller drops the connection after a deletion.
  int DeleteApplicationDatabase();

  // --- The creation of the application database --------------------------
  // Every creation of the revision support tables writes a fresh random
  // identification value (CreateKVTable), which nothing changes afterwards
  // (SetValue refuses its key) and a deletion takes with it: the stamp of
  // that creation. The database deleted and made again, by this process or
  // another, has another one; a database of any earlier build has one.
  // The key of the stamp's row in kvtable.
  static constexpr const wchar_t* kCreationStampKey = L"identification";
  // The stamp: 1 with it (empty when the database has none), 0 with the
  // error kept when it cannot be read.
  int ReadCreationStamp(std::wstring& stamp);
  // Whether the application database is still the creation `stamp` names,
  // by one statement (an indexed read of kvtable): 1 when it is; 0 when it
  // is gone (another stamp or none, with a text; asked with no transaction
  // open, also when kvtable is gone); -1 when it cannot be told: the read
  // failed (its text kept; a conflict counted as one), or a deletion is
  // under way (where a deletion is several transactions; counted as a
  // conflict, so that work that asks inside its transaction runs again and
  // then finds the creation gone or standing). Asked as the first statement
  // of a transaction and answered 1, the creation stands to the end of that
  // transaction: a deletion waits for it (DeleteApplicationDatabase).
  int CreationStands(const std::wstring& stamp);

  // --- Revision support tables -------------------------------------------
  // Each creates its table, indexes and initial rows where they are missing,
  // so a creation broken off part-way can be run again (MySQL commits every
  // CREATE at once). 1 when every statement ran, 0 at the first failure.
  // CreateCurrentBranchTable, the last in the creation order, also writes the
  // schema version row: the database counts as created only when it is there.
  int CreateKVTable();
  int CreateCatTable();
  int CreateAuthTable();
  int CreatePermissionTable();
  int CreateRevTable();
  int CreateCatMapTable();
  int CreateRevDataDefTable();
  int CreateRevDataMapTable();
  int CreateBranchMapTable();
  int CreateCurrentBranchTable();
  // All ten in their order, each even when an earlier one failed; 1 when all
  // returned 1. Opens no transaction: the caller runs it inside one.
  int CreateRevisionSupportObjects();

  // --- Schema versions and upgrades --------------------------------------
  // 1 when the stored version could be read (an older schema is upgraded in
  // place); 0 when the tables or the version row are missing or a statement
  // failed: the caller then creates the revision support tables. A current
  // SQLite file whose rev table can give a deleted row's id again gets the
  // lasting id column (MakeRevisionIdsLasting); a current database made by
  // an earlier build gets the indexes added since (AddLaterIndexes) and, on
  // MySQL, loses foreign keys to rev that it no longer has
  // (DropRevisionReferences; RevisionReferencesLeft then tells whether some
  // wait for a later call).
  int VerifyRevisionSupportObjects();
  // Where the data and namespace tables a category creation makes carry no
  // foreign key to rev (MySQL), drops the foreign keys that earlier builds
  // gave them, for a second at most (each statement waiting a second at
  // most for the transactions that hold its table: on MySQL every writer of
  // rev): how many are left for a later call, 0 when none is or none could
  // be read. The first failure ends the call. An opening's call
  // (`opening`) logs what it dropped at INFO and a failure at WARN; a later
  // one logs at DEBUG, but the last drop at INFO. The database works on as
  // it is, with or without them.
  std::size_t DropRevisionReferences(bool opening);
  // What the last DropRevisionReferences left (0 before any).
  std::size_t RevisionReferencesLeft() const { return revisionReferencesLeft_; }
  // Every upgrade step for storedVersion; 1 when all succeeded. Each step
  // does only what is still missing, so an interrupted upgrade completes.
  int UpgradeDatabase(std::wstring& storedVersion);
  int UpgradeKVTable(std::wstring& storedVersion);
  int UpgradeRevTable(std::wstring& storedVersion);
  int UpgradeRevDataDefTable(std::wstring& storedVersion);
  int UpgradeBranchMapTable(std::wstring& storedVersion);
  int UpgradeCurrentBranchTable(std::wstring& storedVersion);

  // --- Catalogue (throw dbkit::Exception) ---------------------------------
  bool TableExists(const std::wstring& table);
  bool IndexExists(const std::wstring& table, const std::wstring& index);
  // Column names of a table in column order; empty when it has none.
  std::vector<std::wstring> ListColumns(const std::wstring& table);

  // --- Access for the rest of the database layer --------------------------
  dbkit::Connection& GetConnection() { return connection; }
  // The one command; borrowers cache it.
  dbkit::Command* GetCommand() { return commandPointer; }
  // Whether the last statement's values hold more than a little (64 KiB): a
  // key or a value a client sent may be megabytes, which the command and the
  // database client's buffers (libpq's grow to the largest message sent and
  // stay so) keep until the connection closes.
  bool HeldLargeValues() const;
  // Lets go of all of that at once: closes the connection (the back end's
  // copies of the values and the database client's buffers go with the
  // session) and forgets the command's values. The connection is not to be
  // used again; its pool drops it.
  void LetGoOfLargeValues();
  // Logs "Executing query: " + text at TRACE and sets it as the command's text.
  void SetCommandText(const std::wstring& text);
  int GetClient() const { return client; }
  const std::wstring& GetConnectString() const { return connectString; }
  const std::wstring& GetCatalog() const { return catalog; }
  const std::wstring& GetSchema() const { return schema; }
  int GetQuoteNames() const { return quoteNames; }
  const std::wstring& GetRequiredVersion() const { return requiredVersion; }
  static const log4cxx::LoggerPtr& Logger();

 protected:
  dbkit::Connection connection;
  dbkit::Command command;
  dbkit::Command* commandPointer;
  std::wstring connectString;
  std::wstring catalog;
  std::wstring schema;
  std::wstring user;
  std::wstring password;
  int client;
  int quoteNames;
  std::wstring stringFieldType;
  std::wstring requiredVersion;
  std::wstring errorMessage;
  long conflictCount = 0;
  // The open transaction lost to a conflict of this kind (TransactionLost).
  bool transactionLost_ = false;
  bool conflictNoted_ = false;  // NoteConflict: the next error text is a conflict's
  dbkit::ErrorKind lostTo_ = dbkit::ErrorKind::Deadlock;
  bool errorIsDatabaseText_ = false;
  bool errorIsConflict_ = false;
  Turn turn_ = Turn::kNone;
  // The turn the open transaction took at its begin (none for a
  // transaction guarded by row locks): the one ResumeTurn takes again.
  Turn turnTaken_ = Turn::kNone;
  Deadline lockWaitDeadline_;
  // What the last DropRevisionReferences left.
  std::size_t revisionReferencesLeft_ = 0;
  // The session's lock wait bound where it outlives transactions: the
  // statement that set it last (empty: the server's own).
  std::wstring sessionLockWaitBound_;

 private:
  // Bounds the lock waits of the transaction just begun by the time left
  // until `deadline` (none: lifts a bound the session keeps); throws
  // dbkit::Exception.
  void BoundLockWaits(const Deadline& deadline);
  // The differences of this object's database; a table of empty texts for
  // a client code no table serves (Connect refuses it).
  const kobdb::Dialect& DialectTable() const;
  // The session lock `name` (Dialect::sessionLockClaim), waiting at most
  // `wait`: 1 when held, and where there is none; 0 with `busy` and the
  // wait when another session held it all along (counted as a conflict:
  // NoteConflict), or with the database's text.
  int ClaimSessionLock(const std::wstring& name, std::chrono::seconds wait,
                       const std::wstring& busy);
  // 1; 0 with `notHeld`, or with the database's text.
  int ReleaseSessionLock(const std::wstring& name, const wchar_t* notHeld);
  // kvtable's value of `key` into `value` where it has a row (else `value`
  // is kept): whether it has. Throws dbkit::Exception.
  bool ReadKeyValue(std::wstring_view key, std::wstring& value);
  // DeleteApplicationDatabase's session locks, where a deletion is several
  // transactions (applicationdatabasedeletion.cpp): the category lock, then
  // the deletion lock. Claim: 1, or 0 with the text, holding neither.
  // Release: 1, or 0 with a WARN line when one may be held still.
  int ClaimDeletionLocks();
  int ReleaseDeletionLocks();
  // Its wait for the transactions that have read kvtable (Dialect::
  // deletionClaim); throws dbkit::Exception.
  void AwaitCreationReaders();
  // One draw of NextUniqueInteger on the open transaction; throws
  // dbkit::Exception.
  int DrawUniqueInteger(const std::wstring& name);
  // Notes that the open transaction, if any, lost to a conflict of `kind`.
  void LoseTransaction(dbkit::ErrorKind kind);
  // Creates what is missing of one revision support table.
  int EnsureTable(const kobdb::TableDefinition& table);
  // Adds a column when the table lacks it; the definition is whole statement.
  void AddColumnIfMissing(const std::wstring& table, const std::wstring& column,
                          const std::wstring& statement);
  // Inserts the key-value row when the key is missing.
  void InsertKeyIfMissing(const std::wstring& key, const std::wstring& value);
  // The tables and views in the schema (in the file on SQLite) by their
  // catalogue names, views marked true.
  std::map<std::wstring, bool> CatalogueObjects();
  // The tables and views of this application database that the catalogue
  // holds, in an order in which they can be dropped: those its definitions
  // name, but the definitions (identifier, revision) passed over.
  std::vector<std::pair<std::wstring, bool>> OwnObjects(
      const std::set<std::pair<std::wstring, int>>& passedOver = {});
  void DeleteSQLiteObjects();
  // Where DDL commits: drops the empty data and namespace tables of this
  // application database that no category reaches, and the definitions that
  // named them, which only a category creation that died part-way leaves
  // (abandonedtables.cpp). Called with the category lock held and no
  // transaction open; throws dbkit::Exception.
  void DropAbandonedTables();
  bool SetColumnNames(const std::wstring& identifier, int revid, const std::wstring& table);
  // On SQLite, a rev table made before its ids were lasting is made again
  // with LastingIdColumnDefinition, in one transaction, keeping its rows,
  // indexes and the references to it; ids deleted before that are not known
  // and may be given once more. A failure is logged and leaves the table as
  // it was. Nothing on the other databases.
  void MakeRevisionIdsLasting();
  // Makes the indexes a later build added to the tables of the current
  // schema version (kobdb::LaterIndexes) where they are missing, each in a
  // transaction of its own whose lock waits end after a second. One that
  // cannot be made is logged, and the database works on without it.
  void AddLaterIndexes();
  // Runs `statement`, DDL that changes a table's definition, in a
  // transaction of its own (row locks) whose lock waits end at `deadline`,
  // as a change of the schema made while the database serves; rolled back
  // when it fails, and the bound in force before it is kept. Throws
  // dbkit::Exception.
  void ExecuteSchemaChange(const std::wstring& statement,
                           std::chrono::steady_clock::time_point deadline);
  // The data and namespace tables a category creation makes, told from
  // other tables of the schema (madetables.cpp); throw dbkit::Exception.
  // Whether a catalogue name is one such a table may have.
  bool IsMadeTableName(const std::wstring& name) const;
  // The foreign keys of column revid to rev that such tables carry, as
  // (table, constraint), by catalogue names; none where the catalogue is
  // not read for them.
  std::vector<std::pair<std::wstring, std::wstring>> MadeTableReferences();
  // Such tables: those with that foreign key, and those carrying the mark
  // of the layer's making where they are made without it.
  std::set<std::wstring> MadeTables();
};

#endif  // KOBDB_APPLICATIONDATABASETEMPLATE_H_
