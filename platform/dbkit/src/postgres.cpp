// PostgreSQL back end over the linked libpq.
//
// libpq has no auto-commit switch: with auto-commit off the kit sends
// "BEGIN ISOLATION LEVEL ..." before the first statement and COMMIT when it
// is switched on again. PostgreSQL aborts a transaction on its first failed
// statement and answers a later COMMIT by rolling back; the kit reports such
// a commit as failed instead of letting it pass as a success.
//
// Text holding a NUL character is refused: libpq passes parameters as C
// strings, and the server's text types cannot hold one.
//
// A streamed result runs in libpq's single-row mode: every row is a result of
// its own, and the connection is busy until the last one has been read.
//
// Queued executions run in libpq's pipeline mode: the statement is sent
// without waiting for its outcome, and every kGroup executions a sync point
// is sent and the outcomes up to an earlier one are read, so the client's
// memory and the socket buffers stay bounded. The server skips the rest of a
// group after a failed execution (PGRES_PIPELINE_ABORTED, not an error of
// its own) up to the sync; in auto-commit mode a group is one implicit
// transaction, so every group is read before the next is sent. With
// auto-commit off one group may be on its way while the next is sent: after
// a failure the transaction refuses everything anyway.
#include <libpq-fe.h>

#include <charconv>
#include <cstring>
#include <memory>
#include <optional>

#include "backend.h"

namespace dbkit::detail {
namespace {

// Type OIDs of the server's built-in types that read as numbers.
constexpr Oid kBoolOid = 16, kInt8Oid = 20, kInt2Oid = 21, kInt4Oid = 23, kOidOid = 26,
              kFloat4Oid = 700, kFloat8Oid = 701;

// Queued executions between two sync points.
constexpr int kGroup = 256;

// Owns a libpq result: cleared when the owner lets it go, on every path,
// thrown errors included.
struct PGresultClear {
  void operator()(PGresult* res) const { PQclear(res); }
};
using PGresultPtr = std::unique_ptr<PGresult, PGresultClear>;

// The error of res, or of the connection when res is null: the primary
// message, then DETAIL and HINT lines.
struct PGError {
  std::string message;
  std::vector<std::string> nested;
  ErrorKind kind = ErrorKind::Other;
};

PGError resultError(PGconn* conn, const PGresult* res) {
  PGError e;
  if (res != nullptr) {
    const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
    e.message = primary != nullptr ? primary : PQresultErrorMessage(res);
    if (const char* detail = PQresultErrorField(res, PG_DIAG_MESSAGE_DETAIL))
      e.nested.push_back(std::string("DETAIL: ") + detail);
    if (const char* hint = PQresultErrorField(res, PG_DIAG_MESSAGE_HINT))
      e.nested.push_back(std::string("HINT: ") + hint);
    if (const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE))
      e.kind = kindOfSqlState(state);
  }
  if (e.message.empty() && conn != nullptr) e.message = PQerrorMessage(conn);
  while (!e.message.empty() && (e.message.back() == '\n' || e.message.back() == ' '))
    e.message.pop_back();
  if (e.message.empty()) e.message = "Lost the connection to the PostgreSQL server";
  return e;
}

[[noreturn]] void throwPGError(const PGError& e) { throwError(e.message, e.nested, e.kind); }

[[noreturn]] void throwResultError(PGconn* conn, const PGresult* res) {
  throwPGError(resultError(conn, res));
}

[[noreturn]] void throwConnError(PGconn* conn) { throwResultError(conn, nullptr); }

void ignoreNotice(void*, const char*) {}

const char* isolationClause(IsolationLevel level) {
  switch (level) {
    case IsolationLevel::ReadUncommitted: return "BEGIN ISOLATION LEVEL READ UNCOMMITTED";
    case IsolationLevel::ReadCommitted: return "BEGIN ISOLATION LEVEL READ COMMITTED";
    case IsolationLevel::RepeatableRead: return "BEGIN ISOLATION LEVEL REPEATABLE READ";
    case IsolationLevel::Serializable: return "BEGIN ISOLATION LEVEL SERIALIZABLE";
    default: return "BEGIN";
  }
}

class PGConnection : public ConnectionImpl {
 public:
  explicit PGConnection(const ConnectArgs& args) {
    std::vector<const char*> keys, values;
    std::string host, port, database;
    if (args.connectString.find('=') != std::string::npos) {
      keys.push_back("dbname");  // a keyword string, expanded by libpq
      values.push_back(args.connectString.c_str());
    } else {
      splitServerAddress(args.connectString, host, port, database);
      if (!host.empty()) keys.push_back("host"), values.push_back(host.c_str());
      if (!port.empty()) keys.push_back("port"), values.push_back(port.c_str());
      if (!database.empty()) keys.push_back("dbname"), values.push_back(database.c_str());
    }
    if (!args.user.empty()) keys.push_back("user"), values.push_back(args.user.c_str());
    if (!args.password.empty()) keys.push_back("password"), values.push_back(args.password.c_str());
    keys.push_back("client_encoding"), values.push_back("UTF8");
    keys.push_back(nullptr), values.push_back(nullptr);
    conn_ = PQconnectdbParams(keys.data(), values.data(), 1);
    if (conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK) {
      std::string message = conn_ != nullptr ? PQerrorMessage(conn_) : "out of memory";
      while (!message.empty() && message.back() == '\n') message.pop_back();
      PQfinish(conn_);
      conn_ = nullptr;
      throwError(message);
    }
    PQsetNoticeProcessor(conn_, ignoreNotice, nullptr);
    // Date-times read back in the form they are written (YYYY-MM-DD
    // hh:mm:ss), whatever output style the server or the role chose.
    const PGresultPtr style(PQexec(conn_, "SET DateStyle TO ISO"));
    if (style == nullptr || PQresultStatus(style.get()) != PGRES_COMMAND_OK) {
      std::string message = PQerrorMessage(conn_);
      while (!message.empty() && message.back() == '\n') message.pop_back();
      PQfinish(conn_);
      conn_ = nullptr;
      throwError(message);
    }
  }
  ~PGConnection() override { PQfinish(conn_); }

  PGconn* conn() { return conn_; }

  const SqlDialect& dialect() const override {
    static const SqlDialect d{SqlDialect::Placeholder::Dollar, false, false, false, true};
    return d;
  }

  bool isAlive() override {
    if (PQstatus(conn_) != CONNECTION_OK) return false;
    const PGresultPtr res(PQexec(conn_, ""));
    const bool ok = res != nullptr && PQresultStatus(res.get()) == PGRES_EMPTY_QUERY;
    return ok && PQstatus(conn_) == CONNECTION_OK;
  }

  void setIsolationLevel(IsolationLevel level) override { isolation_ = level; }
  bool autoCommit() const { return autoCommit_; }

  void setAutoCommit(bool on) override {
    autoCommit_ = on;
    if (!on) return;
    switch (PQtransactionStatus(conn_)) {
      case PQTRANS_IDLE: return;
      case PQTRANS_INERROR: {
        std::vector<std::string> nested;
        if (!run("ROLLBACK", nested)) throwError(nested.front());
        flushDeallocations();
        throwError("The transaction was aborted by an earlier error and has been rolled back");
      }
      case PQTRANS_INTRANS: {
        PGresultPtr res(PQexec(conn_, "COMMIT"));
        const bool commandOk = res != nullptr && PQresultStatus(res.get()) == PGRES_COMMAND_OK;
        if (commandOk && std::strcmp(PQcmdStatus(res.get()), "COMMIT") == 0) {
          res.reset();
          flushDeallocations();
          return;
        }
        PGError error;
        if (commandOk)
          error.message = "The transaction was rolled back by the server";
        else
          error = resultError(conn_, res.get());
        res.reset();
        if (PQtransactionStatus(conn_) != PQTRANS_IDLE &&
            PQtransactionStatus(conn_) != PQTRANS_UNKNOWN)
          run("ROLLBACK", error.nested);
        throwError(error.message, error.nested, error.kind);
      }
      default: throwConnError(conn_);
    }
  }

  void rollback() override {
    auto status = PQtransactionStatus(conn_);
    if (status == PQTRANS_IDLE) return;
    if (status == PQTRANS_UNKNOWN) throwConnError(conn_);
    std::vector<std::string> errors;
    if (!run("ROLLBACK", errors)) throwError(errors.front());
    flushDeallocations();
  }

  // Called before every statement: opens the transaction when auto-commit is
  // off and none is open.
  void beforeStatement() {
    if (autoCommit_ || PQtransactionStatus(conn_) != PQTRANS_IDLE) return;
    const PGresultPtr res(PQexec(conn_, isolationClause(isolation_)));
    if (res == nullptr || PQresultStatus(res.get()) != PGRES_COMMAND_OK)
      throwResultError(conn_, res.get());
  }

  std::string newStatementName() { return "dbkit_" + std::to_string(++statements_); }

  // Frees a prepared statement now, or after the transaction when an aborted
  // transaction refuses every command.
  void deallocate(const std::string& name) {
    if (PQtransactionStatus(conn_) == PQTRANS_INERROR) {
      pending_.push_back(name);
      return;
    }
    std::vector<std::string> ignored;
    run("DEALLOCATE " + name, ignored);
  }

  NativeHandles nativeHandles() const override { return {PostgreSQLClient, conn_, nullptr}; }
  std::unique_ptr<StatementImpl> newStatement(const ParsedSql& sql) override;

 private:
  // Runs a command without result rows; on failure appends its error.
  bool run(const std::string& sql, std::vector<std::string>& errors) {
    const PGresultPtr res(PQexec(conn_, sql.c_str()));
    const bool ok = res != nullptr && PQresultStatus(res.get()) == PGRES_COMMAND_OK;
    if (!ok) errors.push_back(resultError(conn_, res.get()).message);
    return ok;
  }

  void flushDeallocations() {
    auto names = std::move(pending_);
    pending_.clear();
    for (const auto& n : names) deallocate(n);
  }

  PGconn* conn_ = nullptr;
  IsolationLevel isolation_ = IsolationLevel::Unknown;
  bool autoCommit_ = true;
  unsigned long statements_ = 0;
  std::vector<std::string> pending_;
};

class PGStatement : public StatementImpl {
 public:
  PGStatement(PGConnection& conn, const ParsedSql& sql) : conn_(conn), sql_(sql) {}
  ~PGStatement() override {
    closeResult();
    if (pipelined_) endPipeline();  // the error is dropped: the owner flushed first
    if (!name_.empty()) conn_.deallocate(name_);
  }

  void prepare() override {
    flush();
    closeResult();
    if (!name_.empty()) return;
    std::string name = conn_.newStatementName();
    const PGresultPtr res(PQprepare(conn_.conn(), name.c_str(), sql_.text.c_str(),
                                    static_cast<int>(sql_.slots.size()), nullptr));
    if (res == nullptr || PQresultStatus(res.get()) != PGRES_COMMAND_OK)
      throwResultError(conn_.conn(), res.get());
    name_ = name;
  }

  void execute(const std::vector<const Value*>& values, bool streamed) override {
    flush();
    closeResult();
    conn_.beforeStatement();
    const int n = bind(values);
    if (streamed) {
      startStream(n);
      return;
    }
    PGresultPtr res;
    if (!name_.empty()) {
      res.reset(
          PQexecPrepared(conn_.conn(), name_.c_str(), n, pointers_.data(), nullptr, nullptr, 0));
    } else if (n == 0) {
      res.reset(PQexec(conn_.conn(), sql_.text.c_str()));  // may hold several statements
    } else {
      res.reset(PQexecParams(conn_.conn(), sql_.text.c_str(), n, nullptr, pointers_.data(), nullptr,
                             nullptr, 0));
    }
    auto status = res != nullptr ? PQresultStatus(res.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK && status != PGRES_EMPTY_QUERY)
      throwResultError(conn_.conn(), res.get());
    result_ = std::move(res);
    row_ = -1;
  }

  void queue(const std::vector<const Value*>& values) override {
    closeResult();
    const int n = bind(values);  // a refused value before anything is sent
    PGconn* c = conn_.conn();
    if (!pipelined_) {
      conn_.beforeStatement();
      if (!PQenterPipelineMode(c)) throwConnError(c);
      pipelined_ = true;
    }
    const int sent = !name_.empty() ? PQsendQueryPrepared(c, name_.c_str(), n, pointers_.data(),
                                                          nullptr, nullptr, 0)
                                    : PQsendQueryParams(c, sql_.text.c_str(), n, nullptr,
                                                        pointers_.data(), nullptr, nullptr, 0);
    if (!sent) {
      noteError(resultError(c, nullptr));
    } else if (++unsynced_ >= kGroup) {
      sync();
      const int onTheWay = conn_.autoCommit() ? 0 : 1;
      while (syncs_ > onTheWay && !error_) readGroup();
    }
    if (error_) flush();
  }

  void flush() override {
    if (!pipelined_) return;
    endPipeline();
    if (!error_) return;
    const PGError error = std::move(*error_);
    error_.reset();
    throwPGError(error);
  }

  bool fetch(std::vector<Field>& row) override {
    if (streaming_) {
      if (!firstRowPending_ && !nextStreamRow()) return false;
      firstRowPending_ = false;
      readRow(0, row);
      return true;
    }
    if (result_ == nullptr || PQresultStatus(result_.get()) != PGRES_TUPLES_OK) return false;
    if (++row_ >= PQntuples(result_.get())) {
      closeResult();
      return false;
    }
    readRow(row_, row);
    return true;
  }

  void closeResult() override {
    result_.reset();
    if (streaming_) {
      // The connection takes no other command until the result is read to
      // its end; a cancel request could hit the next statement instead.
      while (const PGresultPtr rest{PQgetResult(conn_.conn())}) {
      }
      streaming_ = false;
      firstRowPending_ = false;
    }
  }

 private:
  // Points pointers_ at the values' texts (numbers are written into texts_);
  // returns their count. Throws for text holding NUL.
  int bind(const std::vector<const Value*>& values) {
    size_t n = values.size();
    texts_.resize(n);
    pointers_.resize(n);
    for (size_t k = 0; k < n; ++k) {
      const Value& v = *values[k];
      pointers_[k] = nullptr;
      if (v.kind == Value::Kind::Text) {
        // Parameters travel as C strings, and the server cannot store NUL
        // in text: refused rather than cut.
        if (v.text.find('\0') != std::string::npos)
          throwError("PostgreSQL cannot store text holding a NUL character (the value of marker :" +
                     std::to_string(sql_.slots[k]) + ")");
        pointers_[k] = v.text.c_str();
      } else if (v.kind != Value::Kind::Null) {
        char buf[64];
        auto r = v.kind == Value::Kind::Int ? std::to_chars(buf, buf + sizeof buf, v.i)
                                            : std::to_chars(buf, buf + sizeof buf, v.d);
        texts_[k].assign(buf, r.ptr);
        pointers_[k] = texts_[k].c_str();
      }
    }
    return static_cast<int>(n);
  }

  // Keeps the first error of the queued executions.
  void noteError(PGError error) {
    if (!error_) error_ = std::move(error);
  }

  // Sends a sync point after the executions sent since the last one.
  void sync() {
    if (unsynced_ == 0) return;
    unsynced_ = 0;
    if (PQpipelineSync(conn_.conn()))
      ++syncs_;
    else
      noteError(resultError(conn_.conn(), nullptr));
  }

  // Reads the outcomes up to the oldest sync point not yet read, keeping the
  // first error; executions the server skipped after it are no errors of
  // their own. A lost connection ends every read.
  void readGroup() {
    PGconn* c = conn_.conn();
    --syncs_;
    int ends = 0;  // PQgetResult's nulls in a row: two mean nothing more comes
    for (;;) {
      const PGresultPtr res(PQgetResult(c));
      if (res == nullptr) {
        if (++ends < 2 && PQstatus(c) == CONNECTION_OK) continue;
        noteError(resultError(c, nullptr));
        syncs_ = 0;
        return;
      }
      ends = 0;
      switch (PQresultStatus(res.get())) {
        case PGRES_PIPELINE_SYNC: return;
        case PGRES_COMMAND_OK:
        case PGRES_TUPLES_OK:
        case PGRES_EMPTY_QUERY:
        case PGRES_PIPELINE_ABORTED: break;
        default: noteError(resultError(c, res.get())); break;
      }
    }
  }

  // Syncs, reads every outcome still due and leaves pipeline mode; errors
  // are kept in error_.
  void endPipeline() {
    sync();
    while (syncs_ > 0) readGroup();
    if (!PQexitPipelineMode(conn_.conn())) noteError(resultError(conn_.conn(), nullptr));
    pipelined_ = false;
  }

  // Sends the statement in single-row mode and waits for its first row (or
  // its end). Rows then arrive one result each.
  void startStream(int n) {
    PGconn* c = conn_.conn();
    int sent = !name_.empty()
                   ? PQsendQueryPrepared(c, name_.c_str(), n, pointers_.data(), nullptr, nullptr, 0)
                   : PQsendQueryParams(c, sql_.text.c_str(), n, nullptr, pointers_.data(), nullptr,
                                       nullptr, 0);
    if (!sent) throwConnError(c);
    streaming_ = true;
    if (!PQsetSingleRowMode(c)) {
      closeResult();
      throwError("Cannot read the PostgreSQL result row by row");
    }
    firstRowPending_ = nextStreamRow();
  }

  // Moves result_ to the next streamed row; false at the end of the rows.
  // An error result, also one that follows rows already read, is thrown.
  bool nextStreamRow() {
    result_.reset();
    result_.reset(PQgetResult(conn_.conn()));
    auto status = result_ != nullptr ? PQresultStatus(result_.get()) : PGRES_FATAL_ERROR;
    if (status == PGRES_SINGLE_TUPLE) return true;
    if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK || status == PGRES_EMPTY_QUERY) {
      closeResult();
      return false;
    }
    PGError error = resultError(conn_.conn(), result_.get());
    closeResult();
    throwError(error.message, error.nested, error.kind);
  }

  void readRow(int r, std::vector<Field>& row) {
    const PGresult* result = result_.get();
    int columns = PQnfields(result);
    row.resize(columns);
    for (int c = 0; c < columns; ++c) {
      Value& v = row[c].value();
      if (PQgetisnull(result, r, c)) {
        v.kind = Value::Kind::Null;
        continue;
      }
      const char* text = PQgetvalue(result, r, c);
      int length = PQgetlength(result, r, c);
      switch (PQftype(result, c)) {
        case kBoolOid:
          v.kind = Value::Kind::Int;
          v.i = text[0] == 't' ? 1 : 0;
          break;
        case kInt2Oid:
        case kInt4Oid:
        case kInt8Oid:
        case kOidOid:
          v.kind = Value::Kind::Int;
          v.i = 0;
          std::from_chars(text, text + length, v.i);
          break;
        case kFloat4Oid:
        case kFloat8Oid:
          v.kind = Value::Kind::Double;
          v.d = 0;
          if (std::from_chars(text, text + length, v.d).ec != std::errc()) {
            v.kind = Value::Kind::Text;  // NaN, Infinity: keep the server's text
            v.text.assign(text, length);
          }
          break;
        default:
          v.kind = Value::Kind::Text;
          v.text.assign(text, length);
          break;
      }
    }
  }

  PGConnection& conn_;
  ParsedSql sql_;
  std::string name_;    // of the prepared statement, empty when not prepared
  PGresultPtr result_;  // the whole result, or the current streamed row
  int row_ = -1;
  bool streaming_ = false;        // a streamed result is being read
  bool firstRowPending_ = false;  // result_ holds a streamed row not yet fetched
  std::vector<std::string> texts_;
  std::vector<const char*> pointers_;
  // Queued executions (pipeline mode).
  bool pipelined_ = false;        // the connection is in pipeline mode for this statement
  int unsynced_ = 0;              // executions sent since the last sync point
  int syncs_ = 0;                 // sync points sent whose outcomes are not yet read
  std::optional<PGError> error_;  // the first error of the queued executions
};

std::unique_ptr<StatementImpl> PGConnection::newStatement(const ParsedSql& sql) {
  return std::make_unique<PGStatement>(*this, sql);
}

}  // namespace

std::unique_ptr<ConnectionImpl> connectPostgreSQL(const ConnectArgs& args) {
  return std::make_unique<PGConnection>(args);
}

}  // namespace dbkit::detail
