// Statement helpers of the database layer's queries; see statement.h.
#include "statement.h"

#include <algorithm>
#include <cstdint>
#include <cwctype>

#include "common/logtext.h"
#include "common/unicode.h"

namespace kobdb {

// Binds whichever member the constructor filled: the text view when isText_ is set, else the
// integer. The viewed characters must still be alive when this runs.
void SqlValue::BindTo(dbkit::Param& param) const {
  if (isText_)
    param.setText(text_);
  else
    param.setInt(number_);
}

namespace {

template <class Values>
void BindAll(dbkit::Command& command, const Values& values) {
  // Markers count from 1 in the order of the values, so the first value goes to :1, the second to
  // :2, and so on.
  int marker = 1;
  for (const auto& value : values) value.BindTo(command.param(marker++));
}

int ReadLastInt(dbkit::Command& command) {
  // Every remaining row is read and each overwrites the last, so the result is field 1 of the
  // final row, or 0 when no row comes.
  int last = 0;
  while (command.fetchNext()) last = command.field(1).asInt();
  return last;
}

std::vector<std::wstring> ReadTextColumn(dbkit::Command& command) {
  std::vector<std::wstring> column;
  while (command.fetchNext()) column.push_back(command.field(1).asText());
  return column;
}

}  // namespace

void SetText(StatementTarget on, const std::wstring& text) {
  // Only targets that carry a database are checked; a target made without one, such as a session
  // setting, runs even after a conflict. The check comes before setCommandText, so a refused
  // statement reaches neither the log's "Executing" line nor the command.
  if (on.db != nullptr && on.db->TransactionLost()) {
    LOG4CXX_TRACE(on.logger, L"Not executing query (its transaction lost to a conflict): " << text);
    throw dbkit::Exception(
        L"Not run: an earlier statement of the transaction lost to a concurrent transaction", {},
        on.db->LostTo());
  }
  LOG4CXX_TRACE(on.logger, L"Executing query: " << text);
  on.command.setCommandText(text);
}

void Prepare(StatementTarget on, const std::wstring& text) {
  SetText(on, text);
  on.command.prepare();
}

void Bind(StatementTarget on, SqlValues values) { BindAll(on.command, values); }

namespace {

// Whether the text is a DDL statement, which commits the open transaction
// where DdlCommits (MySQL: also an index made on a temporary table, but not
// a temporary table made or dropped).
bool CommitsImplicitly(const std::wstring& text) {
  // Only the first 24 characters are lowered, which is enough for the longest prefix tested. For
  // example, "CREATE TEMPORARY TABLE t" becomes "create temporary table t". A prefix must start at
  // the very first character.
  std::wstring head;
  for (std::size_t i = 0; i < text.size() && head.size() < 24; ++i)
    head += static_cast<wchar_t>(std::towlower(text[i]));
  // The temporary forms are tested first because "create " and "drop " would also match them.
  for (const wchar_t* temporary : {L"create temporary ", L"drop temporary "})
    if (head.rfind(temporary, 0) == 0) return false;
  for (const wchar_t* ddl : {L"create ", L"drop ", L"alter ", L"rename ", L"truncate "})
    if (head.rfind(ddl, 0) == 0) return true;
  return false;
}

void AfterStatement(StatementTarget on, const std::wstring& text) {
  // This is reached only when execute returned normally; a statement that throws does not resume
  // the turn.
  if (on.db != nullptr && on.db->DdlCommits() && CommitsImplicitly(text)) on.db->ResumeTurn();
}

}  // namespace

void Execute(StatementTarget on, const std::wstring& text, SqlValues values,
             dbkit::ResultMode mode) {
  SetText(on, text);
  BindAll(on.command, values);
  // Unlike the SqlValueList overload, this one passes the caller's result mode on to execute.
  on.command.execute(mode);
  AfterStatement(on, text);
}

void Execute(StatementTarget on, const std::wstring& text, const SqlValueList& values) {
  SetText(on, text);
  BindAll(on.command, values);
  on.command.execute();
  AfterStatement(on, text);
}

void Execute(StatementTarget on, const Query& query) {
  // Each SqlValue views a text in query.values, and those texts live as long as query does.
  Execute(on, query.text, SqlValueList(query.values.begin(), query.values.end()));
}

// There is no SetText here, so there is no lost-transaction check, no log line and no
// AfterStatement. This relies on an earlier Prepare that set the text.
void ExecuteAgain(StatementTarget on, SqlValues values) {
  BindAll(on.command, values);
  on.command.execute();
}

int LastInt(StatementTarget on, const std::wstring& text, SqlValues values) {
  Execute(on, text, values);
  return ReadLastInt(on.command);
}

int LastInt(StatementTarget on, const std::wstring& text, const SqlValueList& values) {
  Execute(on, text, values);
  return ReadLastInt(on.command);
}

int LastInt(StatementTarget on, const Query& query) {
  Execute(on, query);
  return ReadLastInt(on.command);
}

std::vector<int> IntColumn(StatementTarget on, const std::wstring& text, SqlValues values) {
  Execute(on, text, values);
  // Field 1 of each row is kept in row order; a result with no rows gives an empty vector.
  std::vector<int> column;
  while (on.command.fetchNext()) column.push_back(on.command.field(1).asInt());
  return column;
}

std::vector<std::wstring> TextColumn(StatementTarget on, const std::wstring& text,
                                     SqlValues values) {
  Execute(on, text, values);
  return ReadTextColumn(on.command);
}

std::vector<std::wstring> TextColumn(StatementTarget on, const Query& query) {
  Execute(on, query);
  return ReadTextColumn(on.command);
}

void FinishResult(StatementTarget on) {
  // The rows are discarded; the loop only drives fetchNext until it reports no more rows.
  while (on.command.fetchNext()) {
  }
}

int StoreError(ApplicationDatabaseTemplate& db, const dbkit::Exception& e) {
  // The failure is noted on the database before its text is kept. The conflict flag comes from
  // IsConflict on the same exception.
  db.NoteFailure(e);
  return db.setDatabaseErrorMessage(e.fullText(), ApplicationDatabaseTemplate::IsConflict(e));
}

// The search runs on the view's full length, so a NUL in the middle is found even though a C
// string would end there.
bool HoldsNul(std::wstring_view text) { return text.find(L'\0') != std::wstring_view::npos; }

int RefuseNul(ApplicationDatabaseTemplate& db, std::wstring_view text, const std::wstring& what) {
  // 1 means the text has no NUL; otherwise the result is whatever setErrorMessage returns.
  if (!HoldsNul(text)) return 1;
  return db.setErrorMessage((what + L" must not hold a NUL character").c_str());
}

bool Utf16Less::operator()(const std::wstring& a, const std::wstring& b) const {
  // Code units are compared one at a time by their order key, and a prefix sorts first: for
  // example, "ab" comes before "abc".
  return std::lexicographical_compare(
      a.begin(), a.end(), b.begin(), b.end(), [](wchar_t x, wchar_t y) {
        return Common::Unicode::utf16OrderKey(x) < Common::Unicode::utf16OrderKey(y);
      });
}

namespace {

// A session setting runs also in a transaction that lost to a conflict.
StatementTarget SettingTarget(ApplicationDatabaseTemplate& db) {
  // No database is passed, so neither the lost-transaction refusal nor ResumeTurn applies to
  // settings.
  return StatementTarget(*db.GetCommand(), ApplicationDatabaseTemplate::Logger());
}

}  // namespace

ScopedSetting::ScopedSetting(ApplicationDatabaseTemplate& db, std::wstring on, std::wstring off)
    : db_(db), off_(std::move(off)) {
  // If on throws, the constructor throws and the destructor never runs, so off is not run either.
  // An empty on still keeps off for later.
  if (!on.empty()) Execute(SettingTarget(db_), on);
}

void ScopedSetting::Restore() {
  if (off_.empty()) return;
  // off_ is moved out and then cleared before it runs, because a moved-from string is not
  // guaranteed to be empty. Even if Execute throws, the destructor then finds off_ empty and does
  // not run it a second time.
  const std::wstring off = std::move(off_);
  off_.clear();
  Execute(SettingTarget(db_), off);
}

ScopedSetting::~ScopedSetting() {
  if (off_.empty()) return;
  try {
    Execute(SettingTarget(db_), off_);
  } catch (const dbkit::Exception& e) {
    db_.NoteFailure(e);
    LOG4CXX_WARN(ApplicationDatabaseTemplate::Logger(),
                 L"Cannot restore a session setting with \""
                     << off_ << L"\": " << Common::logText(e.fullText(), Common::kLogMessageLimit));
  }
}

ForeignKeyChecksOff::ForeignKeyChecksOff(ApplicationDatabaseTemplate& db)
    : ScopedSetting(db, DialectOf(db).foreignKeyChecksOff, DialectOf(db).foreignKeyChecksOn) {}

std::wstring IdentityInsertStatement(const ApplicationDatabaseTemplate& db,
                                     const std::wstring& table, bool on) {
  const wchar_t* const identityInsert = DialectOf(db).identityInsert;
  // With no dialect prefix the result is empty, so IdentityInsertOn runs nothing at either end.
  if (identityInsert == nullptr) return std::wstring();
  // The prefix is followed by the qualified table name and then " on" or " off".
  return identityInsert + db.QualifiedTableName(table) + (on ? L" on" : L" off");
}

IdentityInsertOn::IdentityInsertOn(ApplicationDatabaseTemplate& db, const std::wstring& table)
    : ScopedSetting(db, IdentityInsertStatement(db, table, true),
                    IdentityInsertStatement(db, table, false)) {}

}  // namespace kobdb
