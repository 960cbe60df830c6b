// ApplicationDatabaseTemplate: construction, the last error, running
// statements, connecting, transactions, the key-value store and counters.
#include "kobdb/applicationdatabasetemplate.h"

#include <algorithm>
#include <climits>
#include <string>

#include "common/logtext.h"
#include "dialect.h"
#include "kobdb/conflictbackoff.h"
#include "sessionlocks.h"
#include "statement.h"

namespace {

const log4cxx::LoggerPtr& TemplateLogger() {
  static const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("KOBDB.ApplicationDB");
  return logger;
}
// Fetched once at program start.
const log4cxx::LoggerPtr& startupLogger = TemplateLogger();

const wchar_t* const kKeyNotFound = L"Key not found in application database";

// The dialect's fixed catalog takes precedence; otherwise the catalog is the text after the first
// '@' of the connect string, so "a@b" gives "b", and a string with no '@' gives an empty catalog.
std::wstring DeriveCatalog(int client, const std::wstring& connectString) {
  const kobdb::Dialect* dialect = kobdb::FindDialect(client);
  if (dialect != nullptr && dialect->catalog != nullptr) return dialect->catalog;
  const auto at = connectString.find(L'@');
  return at == std::wstring::npos ? std::wstring() : connectString.substr(at + 1);
}

}  // namespace

const wchar_t* const ApplicationDatabaseTemplate::kRequiredVersion = L"KOB-2019-06-01";

// command is built on connection, so connection must be declared before command in the class:
// members are initialized in declaration order, whatever order this list uses.
ApplicationDatabaseTemplate::ApplicationDatabaseTemplate(
    const std::wstring& connectString, const std::wstring& schema, const std::wstring& user,
    const std::wstring& password, int client, const std::wstring& stringFieldType, int quoteNames)
    : connection(),
      command(connection),
      commandPointer(&command),
      connectString(connectString),
      catalog(DeriveCatalog(client, connectString)),
      schema(schema),
      user(user),
      password(password),
      client(client),
      quoteNames(quoteNames),
      stringFieldType(stringFieldType),
      requiredVersion(kRequiredVersion) {}

ApplicationDatabaseTemplate::~ApplicationDatabaseTemplate() = default;

const log4cxx::LoggerPtr& ApplicationDatabaseTemplate::Logger() { return TemplateLogger(); }

// Always returns 0, so a caller can end with `return setErrorMessage(...)` to report failure. It
// also clears both error flags and conflictNoted_, so a conflict noted just before a plain message
// does not survive it.
int ApplicationDatabaseTemplate::setErrorMessage(const wchar_t* text) {
  LOG4CXX_TRACE(Logger(),
                L"Error reported by database: " << Common::logText(text, Common::kLogMessageLimit));
  errorMessage = text;
  errorIsDatabaseText_ = false;
  errorIsConflict_ = false;
  conflictNoted_ = false;
  return 0;
}

// conflictNoted_ is read before setErrorMessage clears it, so a NoteConflict earlier in the same
// operation still marks this database error as a conflict even when the exception itself was not
// one.
int ApplicationDatabaseTemplate::setDatabaseErrorMessage(const std::wstring& text,
                                                         bool conflict) {
  const bool noted = conflictNoted_;
  setErrorMessage(text.c_str());
  errorIsDatabaseText_ = true;
  errorIsConflict_ = conflict || noted;
  return 0;
}

// The swap leaves errorMessage empty, so the message is handed out once and a second call returns
// an empty string; the flags are reset along with it.
std::wstring ApplicationDatabaseTemplate::getErrorMessage() {
  std::wstring text;
  text.swap(errorMessage);
  errorIsDatabaseText_ = false;
  errorIsConflict_ = false;
  return text;
}

bool ApplicationDatabaseTemplate::IsConflict(const dbkit::Exception& e) {
  return e.kind() == dbkit::ErrorKind::SerializationFailure ||
         e.kind() == dbkit::ErrorKind::Deadlock;
}

// Only serialization failures and deadlocks are counted; any other error leaves conflictCount and
// the transaction's state untouched.
void ApplicationDatabaseTemplate::NoteFailure(const dbkit::Exception& e) {
  if (!IsConflict(e)) return;
  ++conflictCount;
  LoseTransaction(e.kind());
}

// Counts a conflict found without a conflict exception, such as a busy lock or a key another
// session inserted first, and marks the transaction lost as a serialization failure.
void ApplicationDatabaseTemplate::NoteConflict() {
  ++conflictCount;
  conflictNoted_ = true;
  LoseTransaction(dbkit::ErrorKind::SerializationFailure);
}

// Only an explicit transaction can be lost, and only the first loss is kept: lostTo_ keeps the
// first kind until BeginTransaction, CommitTransaction, RollbackTransaction or a counter draw
// clears transactionLost_.
void ApplicationDatabaseTemplate::LoseTransaction(dbkit::ErrorKind kind) {
  if (connection.autoCommit() || transactionLost_) return;
  transactionLost_ = true;
  lostTo_ = kind;
}

// Once autocommit is back on, a leftover flag no longer counts as a lost transaction.
bool ApplicationDatabaseTemplate::TransactionLost() const {
  return transactionLost_ && !connection.autoCommit();
}

void ApplicationDatabaseTemplate::SetCommandText(const std::wstring& text) {
  kobdb::SetText(*this, text);
}

// Returns 1 when connected and the schema statement ran; otherwise returns the result of
// setErrorMessage or StoreError.
int ApplicationDatabaseTemplate::Connect(const std::wstring& programDir) {
  // A name the server would cut or that names its own schema is refused
  // before anything is created or adopted.
  const std::wstring problem = SchemaNameProblem();
  if (!problem.empty()) return setErrorMessage(problem.c_str());
  try {
    const kobdb::Dialect& dialect = DialectTable();
    if (dialect.libraryOption != nullptr) {
      std::wstring dir = programDir;
      // A separator is added only to a non-empty directory without one: "/opt/kob" becomes
      // "/opt/kob/" before the library file name, and an empty directory leaves the bare file
      // name.
      if (!dir.empty() && dir.back() != L'/') dir += L'/';
      connection.setOption(dialect.libraryOption, dir + dialect.libraryFile);
    }
    connection.connect(connectString, user, password, client);
    // The statement makes the schema where it is missing. Another session
    // may make it at the same moment (two service processes opening a new
    // database, or one made again after a deletion): PostgreSQL then refuses
    // the later "if not exists" with the first one's key. Run again, it
    // finds the schema.
    for (bool again = false;; again = true) {
      try {
        if (dialect.connectBindsSchema)
          kobdb::Execute(*this, ConnectStatement(), {schema});
        else
          kobdb::Execute(*this, ConnectStatement());
        break;
      } catch (const dbkit::Exception& e) {
        // The first unique-key violation is swallowed and the loop runs the statement once more. A
        // second failure, or an error of any other kind, goes to the outer catch.
        if (again || e.kind() != dbkit::ErrorKind::UniqueViolation) throw;
      }
    }
    kobdb::FinishResult(*this);
    return 1;
  } catch (const dbkit::Exception& e) {
    return kobdb::StoreError(*this, e);
  }
}

// The loss flag and the taken turn are cleared before anything can fail, so a failed begin leaves
// no state from an earlier transaction.
int ApplicationDatabaseTemplate::BeginTransaction(Isolation isolation) {
  transactionLost_ = false;
  turnTaken_ = Turn::kNone;
  try {
    const kobdb::Dialect& dialect = DialectTable();
    // The isolation level is set while autocommit is still on, before the transaction starts.
    // kRowLocks takes the dialect's own level; every other isolation value gets serializable.
    connection.setIsolationLevel(isolation == Isolation::kRowLocks
                                     ? dialect.rowLockIsolation
                                     : dbkit::IsolationLevel::Serializable);
    connection.setAutoCommit(false);
    BoundLockWaits(lockWaitDeadline_);
    if (isolation == Isolation::kSerializable && turn_ != Turn::kNone && dialect.turn != nullptr) {
      kobdb::Execute(*this, dialect.turn(QualifiedTableName(L"kvtable"), turn_ == Turn::kAlone));
      kobdb::FinishResult(*this);
      // turnTaken_ is recorded only after the turn statement succeeded, so ResumeTurn never
      // repeats a turn that was not taken.
      turnTaken_ = turn_;
    }
    return 1;
  } catch (const dbkit::Exception& e) {
    return kobdb::StoreError(*this, e);
  }
}

// Runs the turn statement from BeginTransaction again, with the same alone-or-shared choice. It
// does so only for dialects whose DDL commits, only after a turn was taken, and only while a
// transaction is open.
void ApplicationDatabaseTemplate::ResumeTurn() {
  const kobdb::Dialect& dialect = DialectTable();
  if (!dialect.ddlCommits || dialect.turn == nullptr || turnTaken_ == Turn::kNone ||
      connection.autoCommit())
    return;
  kobdb::Execute(*this, dialect.turn(QualifiedTableName(L"kvtable"), turnTaken_ == Turn::kAlone));
  kobdb::FinishResult(*this);
}

void ApplicationDatabaseTemplate::BoundLockWaits(const Deadline& deadline) {
  const kobdb::Dialect& dialect = DialectTable();
  if (dialect.lockWaitBound == nullptr) return;
  long milliseconds = 0;
  // No deadline leaves milliseconds at 0, which here means no bound. Remaining time is rounded up
  // and never below 1: 2.3 ms left gives 3, and a deadline already past gives 1 rather than 0.
  if (deadline) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    milliseconds = std::max<long>(1, static_cast<long>(left.count()));
  }
  // Where the bound ends with the transaction, it is set on every call that has a deadline, and
  // nothing is sent without one.
  if (!dialect.lockWaitBoundOutlivesTransaction) {
    if (milliseconds > 0) {
      kobdb::Execute(*this, dialect.lockWaitBound(milliseconds));
      kobdb::FinishResult(*this);
    }
    return;
  }
  // Empty: the server's own bound, in force until the session sets one.
  const kobdb::Query bound = dialect.lockWaitBound(milliseconds);
  // The session-wide bound is cached as the text of the statement that set it, so an unchanged
  // bound is not sent again. A call without a deadline still sends lockWaitBound(0) once to go
  // back to the server's own bound.
  const std::wstring applied = milliseconds == 0 ? std::wstring() : bound.text;
  if (applied == sessionLockWaitBound_) return;
  try {
    kobdb::Execute(*this, bound);
  } catch (const dbkit::Exception&) {
    sessionLockWaitBound_ = L"unknown";  // set again next time
    throw;
  }
  sessionLockWaitBound_ = applied;
}

namespace {
// "lock table" on rev with `mode` (a dialect's; null: nothing to lock).
int LockRevisionTable(ApplicationDatabaseTemplate& db, const wchar_t* mode) {
  // A null mode means the dialect needs no lock here, so the call succeeds without running
  // anything.
  if (mode == nullptr) return 1;
  try {
    kobdb::Execute(db, L"lock table " + db.QualifiedTableName(L"rev") + mode);
    return 1;
  } catch (const dbkit::Exception& e) {
    return kobdb::StoreError(db, e);
  }
}
}  // namespace

int ApplicationDatabaseTemplate::ClaimRevisionTable() {
  return LockRevisionTable(*this, DialectTable().revisionTableClaim);
}

int ApplicationDatabaseTemplate::JoinRevisionWriters() {
  return LockRevisionTable(*this, DialectTable().revisionWriterClaim);
}

bool ApplicationDatabaseTemplate::DdlCommits() const { return DialectTable().ddlCommits; }

// A negative wait is sent as 0. The claim statement's last integer must be 1 for success; anything
// else counts as a conflict, with a message such as "<busy> for 5 s" for a five-second wait.
int ApplicationDatabaseTemplate::ClaimSessionLock(const std::wstring& name,
                                                  std::chrono::seconds wait,
                                                  const std::wstring& busy) {
  const wchar_t* claim = DialectTable().sessionLockClaim;
  if (claim == nullptr) return 1;
  try {
    const int seconds = static_cast<int>(std::max<std::chrono::seconds::rep>(wait.count(), 0));
    if (kobdb::LastInt(*this, claim, {name, seconds}) == 1) return 1;
    NoteConflict();
    return setErrorMessage((busy + L" for " + std::to_wstring(seconds) + L" s").c_str());
  } catch (const dbkit::Exception& e) {
    return kobdb::StoreError(*this, e);
  }
}

// A release whose statement does not return 1 is reported with notHeld, as a plain error rather
// than a conflict.
int ApplicationDatabaseTemplate::ReleaseSessionLock(const std::wstring& name,
                                                    const wchar_t* notHeld) {
  const wchar_t* release = DialectTable().sessionLockRelease;
  if (release == nullptr) return 1;
  try {
    if (kobdb::LastInt(*this, release, {name}) == 1) return 1;
    return setErrorMessage(notHeld);
  } catch (const dbkit::Exception& e) {
    return kobdb::StoreError(*this, e);
  }
}

int ApplicationDatabaseTemplate::ClaimCategoryCreation(std::chrono::seconds wait) {
  if (!ClaimSessionLock(kobdb::CategoryCreationLockName(schema), wait,
                        L"Another category creation, or a deletion of the application "
                        L"database, held the category lock"))
    return 0;
  // No other creation is under way: what one that died left goes.
  try {
    // Tables are dropped only while the creation lock is held. A failed drop is only logged, and
    // the claim still succeeds.
    DropAbandonedTables();
  } catch (const dbkit::Exception& e) {
    LOG4CXX_WARN(Logger(), L"Cannot remove the tables a category creation left behind: "
                               << Common::logText(e.fullText(), Common::kLogMessageLimit));
  }
  return 1;
}

int ApplicationDatabaseTemplate::ReleaseCategoryCreation() {
  return ReleaseSessionLock(kobdb::CategoryCreationLockName(schema),
                            L"The category lock was not held");
}

int ApplicationDatabaseTemplate::ClaimCategoryDeclaration(int category, std::chrono::seconds wait) {
  return ClaimSessionLock(kobdb::CategoryDeclarationLockName(schema, category), wait,
                          L"Another declaration of the category held its lock");
}

int ApplicationDatabaseTemplate::ReleaseCategoryDeclaration(int category) {
  return ReleaseSessionLock(kobdb::CategoryDeclarationLockName(schema, category),
                            L"The declaration lock of the category was not held");
}

// Checks, without claiming it, that the category's declaration lock is free; a held lock is
// counted as a conflict.
int ApplicationDatabaseTemplate::CategoryDeclarationSettled(int category) {
  const wchar_t* free = DialectTable().sessionLockFree;
  if (free == nullptr) return 1;
  try {
    if (kobdb::LastInt(*this, free, {kobdb::CategoryDeclarationLockName(schema, category)}) == 1)
      return 1;
    NoteConflict();
    return setErrorMessage(L"The category is being declared again");
  } catch (const dbkit::Exception& e) {
    return kobdb::StoreError(*this, e);
  }
}

// Switching autocommit back on commits the transaction. The flags are cleared first, so a failed
// commit also leaves them cleared.
int ApplicationDatabaseTemplate::CommitTransaction() {
  transactionLost_ = false;
  turnTaken_ = Turn::kNone;
  try {
    connection.setAutoCommit(true);
    return 1;
  } catch (const dbkit::Exception& e) {
    return kobdb::StoreError(*this, e);
  }
}

int ApplicationDatabaseTemplate::RollbackTransaction() {
  transactionLost_ = false;
  turnTaken_ = Turn::kNone;
  try {
    // Rollback has to come before autocommit is switched on, because switching it on would commit
    // the transaction.
    connection.rollback();
    connection.setAutoCommit(true);
    return 1;
  } catch (const dbkit::Exception& e) {
    return kobdb::StoreError(*this, e);
  }
}

bool ApplicationDatabaseTemplate::HeldLargeValues() const {
  // Anything over 65536 bytes of bound parameters counts as large.
  return command.parameterBytes() > 64 * 1024;
}

// Closes the connection and clears the command text, so whatever they held for the last statement
// goes with them.
void ApplicationDatabaseTemplate::LetGoOfLargeValues() {
  connection.disconnect();
  command.setCommandText(L"");
}

bool ApplicationDatabaseTemplate::ReadKeyValue(std::wstring_view key, std::wstring& value) {
  kobdb::Execute(
      *this, L"select value from " + QualifiedTableName(L"kvtable") + L" where " + KeyCondition(1),
      {key});
  // On a missing row, FinishResult is not called; exceptions pass to the caller.
  if (!command.fetchNext()) return false;
  value = command.field(1).asText();
  kobdb::FinishResult(*this);
  return true;
}

bool ApplicationDatabaseTemplate::GetValue(std::wstring_view key, std::wstring& value) {
  if (!kobdb::RefuseNul(*this, key, L"Key")) return false;
  try {
    // setErrorMessage returns 0, so a missing key yields false with kKeyNotFound stored, while a
    // found key yields true without touching the message.
    return ReadKeyValue(key, value) || setErrorMessage(kKeyNotFound) != 0;
  } catch (const dbkit::Exception& e) {
    return kobdb::StoreError(*this, e) != 0;
  }
}

bool ApplicationDatabaseTemplate::SetValue(std::wstring_view key, std::wstring_view value) {
  // These three keys are refused with false and no error message is set.
  if (key == L"kobversion" || key == L"identification" || key == L"authentication") return false;
  if (!kobdb::RefuseNul(*this, key, L"Key")) return false;
  try {
    const std::wstring table = QualifiedTableName(L"kvtable");
    // Locking the row, as a counter's draw does: two setters of one key
    // wait for each other rather than both reading it and then meeting in a
    // deadlock (MySQL) or a serialization failure (PostgreSQL).
    kobdb::Execute(*this, CounterSelectStatement(), {key});
    // The locked read decides between update and insert, so an existing key is never inserted a
    // second time by this setter.
    const bool exists = command.fetchNext();
    if (exists)
      kobdb::Execute(*this, L"update " + table + L" set value=:2 where " + KeyCondition(1),
                     {key, value});
    else
      kobdb::Execute(*this, L"insert into " + table + L" values(:1,:2)", {key, value});
    return true;
  } catch (const dbkit::Exception& e) {
    // Another setter inserted the new key since the read: run again, this
    // one updates it.
    if (e.kind() == dbkit::ErrorKind::UniqueViolation) NoteConflict();
    return kobdb::StoreError(*this, e) != 0;
  }
}

namespace {

// Draws that fail for one of these succeed when run again.
bool WorthAnotherDraw(const dbkit::Exception& e) {
  // A unique-key violation is not a conflict for NoteFailure, so a draw retried for it is not
  // counted in conflictCount.
  return ApplicationDatabaseTemplate::IsConflict(e) ||
         // another drawer wrote the counter's first value
         e.kind() == dbkit::ErrorKind::UniqueViolation;
}

// A counter's stored text as a number: leading blanks, an optional sign and
// decimal digits, nothing after them. False for anything else.
bool ParseCount(const std::string& text, long long& value) {
  // " -12" parses to -12, while "12a", "" and "+" are refused: a trailing character leaves i short
  // of the end, and no digits leave i at first.
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const std::size_t first = i;
  long long v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
    if (v <= LLONG_MAX / 100) v = v * 10 + (text[i] - '0');  // stops far beyond any counter value
  if (i == first || i != text.size()) return false;
  value = negative ? -v : v;
  return true;
}

}  // namespace

// Reads the counter with a row lock and then writes value + 1, or inserts 1 for a new counter:
// stored "41" returns 42 and stores "42". A stored text that is not a whole number of 0 or more,
// or a counter at INT_MAX, returns 0 through setErrorMessage, with nothing written.
int ApplicationDatabaseTemplate::DrawUniqueInteger(const std::wstring& name) {
  const std::wstring key = L"integerKey-" + name;
  const std::wstring table = QualifiedTableName(L"kvtable");
  kobdb::Execute(*this, CounterSelectStatement(), {key});
  long long n = 1;
  const bool exists = command.fetchNext();
  if (exists) {
    // The narrow text is what gets parsed; the wide text is kept only to quote the stored value in
    // the error message.
    const std::string stored = command.field(1).asNarrowText();
    const std::wstring storedText = command.field(1).asText();
    // The result is finished before the error checks and the write, so the command is free for the
    // next statement.
    kobdb::FinishResult(*this);
    long long value = 0;
    if (!ParseCount(stored, value) || value < 0) {
      const std::wstring text = L"Counter " + name + L" holds \"" + storedText +
                                L"\", which is not a whole number of 0 or more";
      return setErrorMessage(text.c_str());
    }
    // Refusing INT_MAX and above keeps n within int: a stored INT_MAX - 1 still yields INT_MAX.
    if (value >= INT_MAX) {
      const std::wstring text = L"Counter " + name + L" has reached its largest value";
      return setErrorMessage(text.c_str());
    }
    n = value + 1;
  }
  const std::wstring number = std::to_wstring(n);
  if (exists)
    kobdb::Execute(*this, L"update " + table + L" set value=:2 where " + KeyCondition(1),
                   {key, number});
  else
    kobdb::Execute(*this, L"insert into " + table + L" values(:1,:2)", {key, number});
  return static_cast<int>(n);
}

int ApplicationDatabaseTemplate::NextUniqueInteger(const std::wstring& name) {
  if (!kobdb::RefuseNul(*this, name, L"Counter name")) return 0;
  // Inside the caller's transaction a failure is stored and 0 returned, with no retry here.
  if (!connection.autoCommit()) {
    // Inside the caller's transaction: one draw, which the caller commits or
    // rolls back (and may run again).
    try {
      return DrawUniqueInteger(name);
    } catch (const dbkit::Exception& e) {
      return kobdb::StoreError(*this, e);
    }
  }
  // PostgreSQL fails a serializable transaction whose locked row another
  // committed meanwhile; at read committed the locking read waits for the
  // row and reads what that transaction wrote. The level set for the
  // caller's transactions comes back afterwards.
  const dbkit::IsolationLevel callersLevel = connection.isolationLevel();
  const bool readCommitted = DialectTable().counterReadsCommitted;
  // Each attempt is its own transaction: autocommit is turned off, the draw runs, and switching
  // autocommit back on commits it.
  for (ConflictBackoff backoff;;) {
    try {
      if (readCommitted) connection.setIsolationLevel(dbkit::IsolationLevel::ReadCommitted);
      transactionLost_ = false;
      connection.setAutoCommit(false);
      // A drawer waits for another's row no longer than its budget.
      BoundLockWaits(backoff.Deadline());
      const int n = DrawUniqueInteger(name);
      // A refused draw wrote nothing, but its locking read still holds the row until this
      // rollback.
      if (n == 0) connection.rollback();
      connection.setAutoCommit(true);  // commits the draw
      if (readCommitted) connection.setIsolationLevel(callersLevel);
      return n;
    } catch (const dbkit::Exception& e) {
      // Cleanup restores autocommit and the caller's isolation level before the error is judged,
      // so a retry starts from the same state.
      try {
        connection.rollback();
        connection.setAutoCommit(true);
        if (readCommitted) connection.setIsolationLevel(callersLevel);
      } catch (const dbkit::Exception&) {
        // The draw's own failure is the one to report.
      }
      if (!WorthAnotherDraw(e)) return kobdb::StoreError(*this, e);
      // Autocommit is already back on here, so NoteFailure only counts the conflict and never
      // marks a transaction lost.
      NoteFailure(e);
      // When the backoff's budget is spent, the last failure is stored and 0 returned.
      if (!backoff.PauseForAnother()) {
        LOG4CXX_WARN(Logger(), L"Drawing from counter "
                                   << Common::logText(name) << L" still conflicted after "
                                   << backoff.Attempts() << L" attempts in "
                                   << backoff.Elapsed().count() << L" ms; giving up");
        return kobdb::StoreError(*this, e);
      }
      LOG4CXX_DEBUG(Logger(), L"Drawing from counter "
                                  << Common::logText(name) << L" again (attempt "
                                  << backoff.Attempts() << L") after: "
                                  << Common::logText(e.message(), Common::kLogMessageLimit));
    }
  }
}
