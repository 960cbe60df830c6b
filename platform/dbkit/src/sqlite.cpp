// SQLite back end over the linked libsqlite3.
//
// Transactions begin with BEGIN IMMEDIATE before the first statement run with
// auto-commit off, so that a writer takes the write lock at once and waits on
// the busy timeout instead of failing later on a lock upgrade. Double-quoted
// string literals are switched off: "x" is always an identifier. Foreign
// keys are enforced on every connection.
#include <sqlite3.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>

#include "backend.h"

namespace dbkit::detail {
namespace {

constexpr int kBusyTimeoutMs = 60000;

class SQLiteConnection;

// The kind of failure an extended result code names.
ErrorKind kindOf(int code) {
  switch (code) {
    case SQLITE_BUSY_SNAPSHOT: return ErrorKind::SerializationFailure;
    case SQLITE_CONSTRAINT_UNIQUE:
    case SQLITE_CONSTRAINT_PRIMARYKEY: return ErrorKind::UniqueViolation;
    default: return ErrorKind::Other;
  }
}

[[noreturn]] void throwSQLite(sqlite3* db, const std::string& context = {}) {
  std::string message = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
  std::vector<std::string> nested;
  if (!context.empty()) nested.push_back(context);
  throwError(message, nested,
             db != nullptr ? kindOf(sqlite3_extended_errcode(db)) : ErrorKind::Other);
}

class SQLiteStatement : public StatementImpl {
 public:
  SQLiteStatement(SQLiteConnection& conn, const ParsedSql& sql) : conn_(conn), sql_(sql) {}
  ~SQLiteStatement() override { finalizeAll(); }

  void prepare() override {
    closeResult();
    prepared_ = true;
    if (stmts_.empty()) compileNext();
  }
  void execute(const std::vector<const Value*>& values, bool /*streamed*/) override;
  bool fetch(std::vector<Field>& row) override;
  void closeResult() override {
    if (current_ != nullptr) sqlite3_reset(current_);
    current_ = nullptr;
  }

 private:
  // Compiles the next statement of the text (later statements may use what
  // earlier ones create, so each is compiled when its turn comes); null at
  // the end of the text.
  sqlite3_stmt* compileNext();
  // Whether the text holds statements after the compiled ones.
  bool moreFollow() const;
  void finalizeAll() {
    for (auto* s : stmts_) sqlite3_finalize(s);
    stmts_.clear();
    slots_.clear();
    offset_ = 0;
    current_ = nullptr;
  }
  // Binds values to compiled statement index.
  void bind(size_t index, const std::vector<const Value*>& values);
  // Steps s once; true when it yielded a row.
  bool step(sqlite3_stmt* s);

  SQLiteConnection& conn_;
  ParsedSql sql_;
  std::vector<sqlite3_stmt*> stmts_;  // compiled statements of the text, in order
  size_t offset_ = 0;                 // where the text's uncompiled part begins
  // Per compiled statement: the slot of each of its parameters (SIZE_MAX
  // for one that is not a marker of ours).
  std::vector<std::vector<size_t>> slots_;
  std::vector<std::string> texts_;   // per slot: the text bound last
  sqlite3_stmt* current_ = nullptr;  // the one whose rows are being read
  bool prepared_ = false;
  bool pendingRow_ = false;  // current_ stepped onto a row not yet read
};

class SQLiteConnection : public ConnectionImpl {
 public:
  explicit SQLiteConnection(const ConnectArgs& args) {
    int rc = sqlite3_open_v2(
        args.connectString.c_str(), &db_,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
        nullptr);
    if (rc != SQLITE_OK) {
      std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
      sqlite3_close_v2(db_);
      db_ = nullptr;
      throwError(message, {"Cannot open the SQLite database " + args.connectString});
    }
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
    // Foreign keys are enforced, as on the servers.
    int enforced = 0;
    if (sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_FKEY, 1, &enforced) != SQLITE_OK ||
        enforced != 1) {
      sqlite3_close_v2(db_);
      db_ = nullptr;
      throwError("Cannot enforce foreign keys on the SQLite database " + args.connectString);
    }
    sqlite3_extended_result_codes(db_, 1);
  }
  ~SQLiteConnection() override { sqlite3_close_v2(db_); }

  sqlite3* db() { return db_; }

  const SqlDialect& dialect() const override {
    static const SqlDialect d{SqlDialect::Placeholder::NumberedQuestion, false, true, true, false};
    return d;
  }

  bool isAlive() override { return db_ != nullptr; }
  void setIsolationLevel(IsolationLevel) override {}  // always serializable

  void setAutoCommit(bool on) override {
    autoCommit_ = on;
    if (!on || !inTransaction_) return;
    inTransaction_ = false;
    if (sqlite3_get_autocommit(db_)) throwRolledBack();
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
      std::string message = sqlite3_errmsg(db_);
      const ErrorKind kind = kindOf(sqlite3_extended_errcode(db_));
      std::vector<std::string> nested;
      if (!sqlite3_get_autocommit(db_) &&
          sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr) != SQLITE_OK)
        nested.push_back(sqlite3_errmsg(db_));
      throwError(message, nested, kind);
    }
  }

  void rollback() override {
    if (!inTransaction_) return;
    inTransaction_ = false;
    if (!sqlite3_get_autocommit(db_) &&
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr) != SQLITE_OK)
      throwSQLite(db_);
  }

  // Called before every statement: opens the transaction when auto-commit is
  // off, and refuses to go on in a transaction SQLite ended by itself.
  void beforeStatement() {
    if (autoCommit_) return;
    if (inTransaction_) {
      if (sqlite3_get_autocommit(db_)) throwRolledBack();
      return;
    }
    if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
      throwSQLite(db_);
    inTransaction_ = true;
  }

  NativeHandles nativeHandles() const override { return {SQLiteClient, db_, nullptr}; }

  std::unique_ptr<StatementImpl> newStatement(const ParsedSql& sql) override {
    return std::make_unique<SQLiteStatement>(*this, sql);
  }

 private:
  [[noreturn]] void throwRolledBack() {
    throwError("The transaction was rolled back by the database after an error");
  }

  sqlite3* db_ = nullptr;
  bool autoCommit_ = true;
  bool inTransaction_ = false;
};

sqlite3_stmt* SQLiteStatement::compileNext() {
  const char* end = sql_.text.c_str() + sql_.text.size();
  while (offset_ < sql_.text.size()) {
    const char* p = sql_.text.c_str() + offset_;
    sqlite3_stmt* s = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v3(conn_.db(), p, static_cast<int>(end - p),
                           prepared_ ? SQLITE_PREPARE_PERSISTENT : 0, &s, &tail) != SQLITE_OK)
      throwSQLite(conn_.db());
    offset_ = tail != nullptr && tail > p ? tail - sql_.text.c_str() : sql_.text.size();
    if (s != nullptr) {  // null for blanks and comments
      stmts_.push_back(s);
      std::vector<size_t> slots(sqlite3_bind_parameter_count(s), SIZE_MAX);
      for (size_t i = 0; i < slots.size(); ++i) {
        const char* name = sqlite3_bind_parameter_name(s, static_cast<int>(i + 1));
        size_t k = name != nullptr && name[0] == '?' ? std::strtoul(name + 1, nullptr, 10) : 0;
        if (k >= 1) slots[i] = k - 1;
      }
      slots_.push_back(std::move(slots));
      return s;
    }
  }
  return nullptr;
}

bool SQLiteStatement::moreFollow() const {
  const std::string& t = sql_.text;
  size_t i = offset_;
  while (i < t.size()) {
    if (std::isspace(static_cast<unsigned char>(t[i])) || t[i] == ';') {
      ++i;
    } else if (t.compare(i, 2, "--") == 0) {
      i = t.find('\n', i);
    } else if (t.compare(i, 2, "/*") == 0) {
      i = t.find("*/", i + 2);
      if (i != std::string::npos) i += 2;
    } else {
      return true;
    }
  }
  return false;
}

void SQLiteStatement::bind(size_t index, const std::vector<const Value*>& values) {
  sqlite3_stmt* s = stmts_[index];
  const std::vector<size_t>& slots = slots_[index];
  for (size_t i = 0; i < slots.size(); ++i) {
    if (slots[i] >= values.size()) continue;  // not one of ours: stays NULL
    const Value& v = *values[slots[i]];
    int rc = SQLITE_OK;
    int number = static_cast<int>(i + 1);
    switch (v.kind) {
      case Value::Kind::Null: rc = sqlite3_bind_null(s, number); break;
      case Value::Kind::Int: rc = sqlite3_bind_int64(s, number, v.i); break;
      case Value::Kind::Double: rc = sqlite3_bind_double(s, number, v.d); break;
      case Value::Kind::Text: {
        // The statement keeps reading bound text while rows are fetched, and
        // the caller may set new parameter values meanwhile: bind a copy
        // owned here.
        std::string& copy = texts_[slots[i]];
        copy.assign(v.text);
        rc =
            sqlite3_bind_text(s, number, copy.data(), static_cast<int>(copy.size()), SQLITE_STATIC);
        break;
      }
    }
    if (rc != SQLITE_OK) throwSQLite(conn_.db());
  }
}

bool SQLiteStatement::step(sqlite3_stmt* s) {
  int rc = sqlite3_step(s);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) {
    sqlite3_reset(s);
    return false;
  }
  std::string message = sqlite3_errmsg(conn_.db());
  const ErrorKind kind = kindOf(sqlite3_extended_errcode(conn_.db()));
  sqlite3_reset(s);
  throwError(message, {}, kind);
}

void SQLiteStatement::execute(const std::vector<const Value*>& values, bool /*streamed*/) {
  closeResult();
  pendingRow_ = false;
  conn_.beforeStatement();
  // Every statement but the last runs to its end; the last one's rows are
  // read by fetch.
  for (size_t i = 0;; ++i) {
    sqlite3_stmt* s = i < stmts_.size() ? stmts_[i] : compileNext();
    if (s == nullptr) break;
    if (texts_.size() < values.size()) texts_.resize(values.size());
    bind(i, values);
    bool last = i + 1 == stmts_.size() && !moreFollow();
    if (!last) {
      while (step(s)) {
      }
      continue;
    }
    pendingRow_ = step(s);
    if (pendingRow_) current_ = s;
    break;
  }
  // A one-off text keeps nothing compiled beyond its open result.
  if (!prepared_ && current_ == nullptr) finalizeAll();
}

bool SQLiteStatement::fetch(std::vector<Field>& row) {
  if (current_ == nullptr) return false;
  if (!pendingRow_ && !step(current_)) {
    current_ = nullptr;
    if (!prepared_) finalizeAll();
    return false;
  }
  pendingRow_ = false;
  int n = sqlite3_column_count(current_);
  row.resize(n);
  for (int i = 0; i < n; ++i) {
    Value& v = row[i].value();
    switch (sqlite3_column_type(current_, i)) {
      case SQLITE_NULL: v.kind = Value::Kind::Null; break;
      case SQLITE_INTEGER:
        v.kind = Value::Kind::Int;
        v.i = sqlite3_column_int64(current_, i);
        break;
      case SQLITE_FLOAT:
        v.kind = Value::Kind::Double;
        v.d = sqlite3_column_double(current_, i);
        break;
      default: {
        v.kind = Value::Kind::Text;
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(current_, i));
        v.text.assign(text != nullptr ? text : "", sqlite3_column_bytes(current_, i));
        break;
      }
    }
  }
  return true;
}

}  // namespace

std::unique_ptr<ConnectionImpl> connectSQLite(const ConnectArgs& args) {
  return std::make_unique<SQLiteConnection>(args);
}

}  // namespace dbkit::detail
