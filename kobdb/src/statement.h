// The one way the database layer runs a statement and keeps its error.
// ApplicationDatabaseTemplate, ApplicationDatabase and the identifier
// classes all run their statements through the functions here, on the
// database's one command: the text is logged at TRACE as "Executing query: "
// + text on the logger of the class that runs it (bound values are never
// logged), values are bound to the markers ":1", ":2", ... in order, and a
// database error is kept through StoreError as the database's last error.
// Also here: reading single values and columns, the UTF-16 order of names,
// and the session settings switched for the length of a scope.
//
// Everything here throws dbkit::Exception on a database error; the public
// operations catch it and keep its text (StoreError).
#ifndef KOBDB_SRC_STATEMENT_H_
#define KOBDB_SRC_STATEMENT_H_

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <log4cxx/logger.h>

#include "dialect.h"
#include "kobdb/applicationdatabasetemplate.h"

namespace kobdb {

// One value for a marker: a 32-bit integer or a text. Texts from callers are
// always bound this way, never written into the statement. A text is seen,
// not copied (a key or a value a client sent may be megabytes): it must
// live until the value is bound, as the texts of a call's braced list and
// of a list built just before the call do.
class SqlValue {
 public:
  SqlValue(int value) : isText_(false), number_(value) {}  // NOLINT: implicit by design
  SqlValue(std::wstring_view value) : isText_(true), text_(value) {}    // NOLINT
  SqlValue(const std::wstring& value) : isText_(true), text_(value) {}  // NOLINT
  SqlValue(const wchar_t* value) : isText_(true), text_(value) {}       // NOLINT
  void BindTo(dbkit::Param& param) const;

 private:
  bool isText_;
  int number_ = 0;
  std::wstring_view text_;
};

// Values written out at the call, and values built at run time (the rows of
// the schema definitions).
using SqlValues = std::initializer_list<SqlValue>;
using SqlValueList = std::vector<SqlValue>;

// Where a statement runs and is logged: a database's one command and the
// logger of the class that runs it. A database converts to its own command
// and "KOBDB.ApplicationDB"; the identifier classes name their own logger.
// `db`, when given, is the database whose transaction the statement belongs
// to: a statement of a transaction that lost to a conflict is refused
// (TransactionLost), and one that commits the transaction on its own (DDL,
// where DdlCommits) takes the turn again (ResumeTurn). Holds references
// only: it lives no longer than the call it is made for.
class StatementTarget {
 public:
  StatementTarget(ApplicationDatabaseTemplate& db)  // NOLINT: implicit by design
      : command(*db.GetCommand()), logger(ApplicationDatabaseTemplate::Logger()), db(&db) {}
  StatementTarget(dbkit::Command& command, const log4cxx::LoggerPtr& logger,
                  ApplicationDatabaseTemplate* db = nullptr)
      : command(command), logger(logger), db(db) {}

  dbkit::Command& command;
  const log4cxx::LoggerPtr& logger;
  ApplicationDatabaseTemplate* db;
};

// Logs the text and sets it on the command (which ends the previous result).
// Throws, as a conflict and without running anything, when the target's
// database's open transaction has lost to one (TransactionLost).
void SetText(StatementTarget on, const std::wstring& text);
// SetText, then prepares the text for executions with new values.
void Prepare(StatementTarget on, const std::wstring& text);
// Binds values to :1, :2, ... in order.
void Bind(StatementTarget on, SqlValues values);
// SetText, binds values and executes; then, when the text was DDL that
// committed the target's open transaction (DdlCommits), takes the turn
// again (ApplicationDatabaseTemplate::ResumeTurn).
void Execute(StatementTarget on, const std::wstring& text, SqlValues values = {},
             dbkit::ResultMode mode = dbkit::ResultMode::Buffered);
void Execute(StatementTarget on, const std::wstring& text, const SqlValueList& values);
// The query's text with its texts bound.
void Execute(StatementTarget on, const Query& query);
// Binds values to the prepared statement's markers and executes it again.
void ExecuteAgain(StatementTarget on, SqlValues values);
// Executes and reads every row: field 1 of the last row as an integer, 0
// when there is no row.
int LastInt(StatementTarget on, const std::wstring& text, SqlValues values = {});
int LastInt(StatementTarget on, const std::wstring& text, const SqlValueList& values);
int LastInt(StatementTarget on, const Query& query);
// Executes and reads field 1 of every row, in row order.
std::vector<int> IntColumn(StatementTarget on, const std::wstring& text, SqlValues values = {});
std::vector<std::wstring> TextColumn(StatementTarget on, const std::wstring& text,
                                     SqlValues values = {});
std::vector<std::wstring> TextColumn(StatementTarget on, const Query& query);
// Reads the rest of the current result; reading to the end closes it (an
// open one would keep SQLite's read transaction open).
void FinishResult(StatementTarget on);

// Keeps the exception's full text as db's last error, marked as the
// database's own text (setDatabaseErrorMessage); returns 0.
int StoreError(ApplicationDatabaseTemplate& db, const dbkit::Exception& e);

// Whether text holds a NUL character. Names, keys and labels holding one are
// refused alike on every database: PostgreSQL cannot store it, and the
// others would keep a name no other database could.
bool HoldsNul(std::wstring_view text);
// 0 with "<what> must not hold a NUL character" kept as db's last error when
// text holds one; 1 otherwise.
int RefuseNul(ApplicationDatabaseTemplate& db, std::wstring_view text, const std::wstring& what);

// Orders names by their UTF-16 code units, as on every platform.
struct Utf16Less {
  bool operator()(const std::wstring& a, const std::wstring& b) const;
};

// Reads the rest of the current result into one record per name (field 1)
// and appends the records to out in UTF-16 order of their names. start(record,
// name) fills a new record from the first row of its name; add(record) takes
// every row, the first included. The current row is read from command.
template <class Record, class Start, class Add>
void GroupByName(dbkit::Command& command, std::vector<Record>& out, Start start, Add add) {
  std::map<std::wstring, Record, Utf16Less> byName;
  while (command.fetchNext()) {
    const std::wstring name = command.field(1).asText();
    auto [entry, isNew] = byName.try_emplace(name);
    if (isNew) start(entry->second, name);
    add(entry->second);
  }
  for (auto& entry : byName) out.push_back(std::move(entry.second));
}

// A session setting switched for the life of the guard: `on` runs at
// construction, `off` when the guard ends: explicitly through Restore, or in
// the destructor when an exception or an early return leaves the scope
// first, so that a pooled connection never keeps the setting, also when the
// transaction has lost to a conflict meanwhile (a setting takes no lock). A
// failure of the destructor's statement is logged, not thrown. Empty texts
// run nothing.
class ScopedSetting {
 public:
  ScopedSetting(ApplicationDatabaseTemplate& db, std::wstring on, std::wstring off);  // throws
  ~ScopedSetting();
  ScopedSetting(const ScopedSetting&) = delete;
  ScopedSetting& operator=(const ScopedSetting&) = delete;
  // Runs `off` now; throws.
  void Restore();

 private:
  ApplicationDatabaseTemplate& db_;
  std::wstring off_;  // empty once it ran
};

// On MySQL, the connection's foreign-key checks are off for the life of the
// guard; on other databases it runs nothing.
class ForeignKeyChecksOff : public ScopedSetting {
 public:
  explicit ForeignKeyChecksOff(ApplicationDatabaseTemplate& db);  // throws
};

// "set identity_insert <table> on" (on true) or "... off" on SQL Server, with
// the table qualified; empty on other databases.
std::wstring IdentityInsertStatement(const ApplicationDatabaseTemplate& db,
                                     const std::wstring& table, bool on);

// On SQL Server, explicit values may be written into the table's identity
// column for the life of the guard (a session allows it for one table at a
// time); on other databases it runs nothing.
class IdentityInsertOn : public ScopedSetting {
 public:
  IdentityInsertOn(ApplicationDatabaseTemplate& db, const std::wstring& table);  // throws
};

}  // namespace kobdb

#endif  // KOBDB_SRC_STATEMENT_H_
