// MySQL/MariaDB back end over the linked MariaDB Connector/C.
//
// The session speaks utf8mb4. Statements run through the binary protocol
// (server-side prepared statements), so values never enter the text; numbers
// come back as numbers. Auto-commit is the server's own switch, so that an
// implicit commit by DDL still leaves later statements inside a transaction.
// A buffered result is stored on the client at execute; a streamed one is
// read from the server row by row (the connection is busy until its end).
#include <mysql.h>
#include <mysqld_error.h>

#include <cstdlib>
#include <mutex>

#include "backend.h"

namespace dbkit::detail {
namespace {

// The kind of failure a server error number names: the number decides,
// never the text. InnoDB answers 1467 when the wait for a table's
// auto-increment lock ends in a deadlock, and rolls the transaction back as
// for 1213. A lock wait that timed out (1205: a row lock, or a metadata lock
// a DDL statement waited for) is a conflict too: the statement lost to a
// concurrent transaction and may succeed once that one has ended.
ErrorKind kindOf(unsigned code) {
  switch (code) {
    case 1213: return ErrorKind::Deadlock;              // ER_LOCK_DEADLOCK
    case 1467: return ErrorKind::Deadlock;              // ER_AUTOINC_READ_FAILED
    case 1205: return ErrorKind::Deadlock;              // ER_LOCK_WAIT_TIMEOUT
    case 1020: return ErrorKind::SerializationFailure;  // ER_CHECKREAD: changed since read
    case 1062:                                          // ER_DUP_ENTRY
    case 1586: return ErrorKind::UniqueViolation;       // ER_DUP_ENTRY_WITH_KEY_NAME
    default: return ErrorKind::Other;
  }
}

// A failure's number and text. The server's answer to a statement lands in
// the statement handle, but an error that arrives while the rows of a result
// are read (a deadlock found part-way through a locking read) is left in the
// connection's handle alone: the connection's then counts. A text that
// arrives empty says the number rather than guessing at its cause.
struct MyError {
  unsigned code = 0;
  std::string message;
};

MyError errorOf(unsigned code, const char* text) {
  MyError e{code, text != nullptr ? text : ""};
  if (e.message.empty())
    e.message = code != 0 ? "MySQL error " + std::to_string(code)
                          : "The MySQL client reported a failure without a number or a text";
  return e;
}

MyError connectionError(MYSQL* m) {
  if (m == nullptr) return {0, "out of memory"};
  return errorOf(mysql_errno(m), mysql_error(m));
}

MyError statementError(MYSQL_STMT* s, MYSQL* m) {
  if (mysql_stmt_errno(s) != 0 || mysql_stmt_error(s)[0] != '\0')
    return errorOf(mysql_stmt_errno(s), mysql_stmt_error(s));
  return connectionError(m);
}

[[noreturn]] void throwMyError(const MyError& e, const std::vector<std::string>& nested = {}) {
  throwError(e.message, nested, kindOf(e.code));
}

[[noreturn]] void throwMy(MYSQL* m) { throwMyError(connectionError(m)); }

[[noreturn]] void throwStmt(MYSQL_STMT* s, MYSQL* m) { throwMyError(statementError(s, m)); }

class MyConnection : public ConnectionImpl {
 public:
  explicit MyConnection(const ConnectArgs& args) {
    // The library's global set-up is not safe to race; pooled connections
    // may be opened from several threads.
    static std::once_flag once;
    std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
    m_ = mysql_init(nullptr);
    if (m_ == nullptr) throwMy(nullptr);
    mysql_options(m_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    std::string host, port, database;
    splitServerAddress(args.connectString, host, port, database);
    std::string socket;
    if (!host.empty() && host[0] == '/') socket.swap(host);
    unsigned portNumber =
        port.empty() ? 0 : static_cast<unsigned>(std::strtoul(port.c_str(), nullptr, 10));
    auto orNull = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
    if (mysql_real_connect(m_, orNull(host), orNull(args.user), orNull(args.password),
                           orNull(database), portNumber, orNull(socket), 0) == nullptr) {
      std::string message = mysql_error(m_);
      mysql_close(m_);
      m_ = nullptr;
      throwError(message);
    }
  }
  ~MyConnection() override { mysql_close(m_); }

  MYSQL* handle() { return m_; }

  const SqlDialect& dialect() const override {
    static const SqlDialect d{SqlDialect::Placeholder::Question, true, true, false, false};
    return d;
  }

  bool isAlive() override { return mysql_ping(m_) == 0; }

  void setIsolationLevel(IsolationLevel level) override {
    const char* sql = nullptr;
    switch (level) {
      case IsolationLevel::ReadUncommitted:
        sql = "SET SESSION TRANSACTION ISOLATION LEVEL READ UNCOMMITTED";
        break;
      case IsolationLevel::ReadCommitted:
        sql = "SET SESSION TRANSACTION ISOLATION LEVEL READ COMMITTED";
        break;
      case IsolationLevel::RepeatableRead:
        sql = "SET SESSION TRANSACTION ISOLATION LEVEL REPEATABLE READ";
        break;
      case IsolationLevel::Serializable:
        sql = "SET SESSION TRANSACTION ISOLATION LEVEL SERIALIZABLE";
        break;
      default: return;
    }
    if (mysql_query(m_, sql) != 0) throwMy(m_);
  }

  void setAutoCommit(bool on) override {
    if (!on) {
      if (mysql_autocommit(m_, 0) != 0) throwMy(m_);
      return;
    }
    if (mysql_commit(m_) != 0) {
      const MyError failure = connectionError(m_);
      std::vector<std::string> nested;
      if (mysql_rollback(m_) != 0) nested.push_back(connectionError(m_).message);
      mysql_autocommit(m_, 1);
      throwMyError(failure, nested);
    }
    if (mysql_autocommit(m_, 1) != 0) throwMy(m_);
  }

  void rollback() override {
    if (mysql_rollback(m_) != 0) throwMy(m_);
  }

  NativeHandles nativeHandles() const override { return {MySQLClient, m_, nullptr}; }
  std::unique_ptr<StatementImpl> newStatement(const ParsedSql& sql) override;

 private:
  MYSQL* m_ = nullptr;
};

class MyStatement : public StatementImpl {
 public:
  MyStatement(MyConnection& conn, const ParsedSql& sql) : conn_(conn), sql_(sql) {}
  ~MyStatement() override {
    closeResult();
    if (stmt_ != nullptr) mysql_stmt_close(stmt_);
  }

  void prepare() override {
    closeResult();
    if (stmt_ == nullptr && !unsupported_) compile();
  }

  void execute(const std::vector<const Value*>& values, bool streamed) override {
    closeResult();
    if (stmt_ == nullptr && (unsupported_ || !compile())) {
      // A statement the binary protocol does not take: only without values.
      if (!values.empty()) throwError("This statement cannot take parameters on MySQL");
      executeText(streamed);
      return;
    }
    bindParams(values);
    if (mysql_stmt_execute(stmt_) != 0) throwStmt(stmt_, conn_.handle());
    MYSQL_RES* meta = mysql_stmt_result_metadata(stmt_);
    if (meta == nullptr) return;
    hasResult_ = true;  // from here on closeResult frees what the server sends
    bool ok = streamed || mysql_stmt_store_result(stmt_) == 0;
    if (ok) bindResult(meta);
    mysql_free_result(meta);
    if (!ok) {
      const MyError failure = statementError(stmt_, conn_.handle());
      closeResult();
      throwMyError(failure);
    }
  }

  bool fetch(std::vector<Field>& row) override {
    if (text_ != nullptr) return fetchText(row);
    if (!hasResult_) return false;
    int rc = mysql_stmt_fetch(stmt_);
    if (rc == MYSQL_NO_DATA) {
      closeResult();
      return false;
    }
    if (rc == 1) {
      const MyError failure = statementError(stmt_, conn_.handle());
      closeResult();
      throwMyError(failure);
    }
    size_t n = binds_.size();
    row.resize(n);
    bool rebind = false;
    for (size_t c = 0; c < n; ++c) {
      Value& v = row[c].value();
      if (isNull_[c]) {
        v.kind = Value::Kind::Null;
      } else if (binds_[c].buffer_type == MYSQL_TYPE_LONGLONG) {
        v.kind = Value::Kind::Int;
        v.i = ints_[c];
      } else if (binds_[c].buffer_type == MYSQL_TYPE_DOUBLE) {
        v.kind = Value::Kind::Double;
        v.d = doubles_[c];
      } else {
        v.kind = Value::Kind::Text;
        if (lengths_[c] > buffers_[c].size()) {
          // Longer than the buffer (streamed results start small): read the
          // column again into a larger buffer, kept for the following rows.
          buffers_[c].resize(lengths_[c]);
          binds_[c].buffer = buffers_[c].data();
          binds_[c].buffer_length = buffers_[c].size();
          if (mysql_stmt_fetch_column(stmt_, &binds_[c], static_cast<unsigned>(c), 0) != 0)
            throwStmt(stmt_, conn_.handle());
          rebind = true;
        }
        v.text.assign(buffers_[c].data(), lengths_[c]);
      }
    }
    if (rebind && mysql_stmt_bind_result(stmt_, binds_.data()) != 0) throwStmt(stmt_, conn_.handle());
    return true;
  }

  void closeResult() override {
    if (hasResult_) mysql_stmt_free_result(stmt_);
    hasResult_ = false;
    if (text_ != nullptr) mysql_free_result(text_);
    text_ = nullptr;
  }

 private:
  // Compiles the text; false when the server takes it only as plain text.
  bool compile() {
    MYSQL_STMT* s = mysql_stmt_init(conn_.handle());
    if (s == nullptr) throwMy(conn_.handle());
    my_bool update = 1;
    mysql_stmt_attr_set(s, STMT_ATTR_UPDATE_MAX_LENGTH, &update);
    if (mysql_stmt_prepare(s, sql_.text.data(), sql_.text.size()) != 0) {
      const MyError failure = statementError(s, conn_.handle());
      mysql_stmt_close(s);
      if (failure.code != ER_UNSUPPORTED_PS) throwMyError(failure);
      unsupported_ = true;
      return false;
    }
    if (mysql_stmt_param_count(s) != sql_.occurrences.size()) {
      mysql_stmt_close(s);
      throwError("The statement's placeholders do not match its markers");
    }
    stmt_ = s;
    return true;
  }

  void bindParams(const std::vector<const Value*>& values) {
    size_t n = sql_.occurrences.size();
    if (n == 0) return;
    params_.assign(n, MYSQL_BIND{});
    paramLengths_.assign(n, 0);
    for (size_t j = 0; j < n; ++j) {
      const Value& v = *values[sql_.occurrences[j]];
      MYSQL_BIND& b = params_[j];
      switch (v.kind) {
        case Value::Kind::Null: b.buffer_type = MYSQL_TYPE_NULL; break;
        case Value::Kind::Int:
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = const_cast<std::int64_t*>(&v.i);
          break;
        case Value::Kind::Double:
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = const_cast<double*>(&v.d);
          break;
        case Value::Kind::Text:
          b.buffer_type = MYSQL_TYPE_STRING;
          b.buffer = const_cast<char*>(v.text.data());
          b.buffer_length = paramLengths_[j] = v.text.size();
          b.length = &paramLengths_[j];
          break;
      }
    }
    if (mysql_stmt_bind_param(stmt_, params_.data()) != 0) throwStmt(stmt_, conn_.handle());
  }

  void bindResult(MYSQL_RES* meta) {
    unsigned n = mysql_num_fields(meta);
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    binds_.assign(n, MYSQL_BIND{});
    ints_.assign(n, 0);
    doubles_.assign(n, 0);
    lengths_.assign(n, 0);
    isNull_.assign(n, 0);
    buffers_.resize(n);
    for (unsigned c = 0; c < n; ++c) {
      MYSQL_BIND& b = binds_[c];
      switch (fields[c].type) {
        case MYSQL_TYPE_TINY:
        case MYSQL_TYPE_SHORT:
        case MYSQL_TYPE_LONG:
        case MYSQL_TYPE_INT24:
        case MYSQL_TYPE_LONGLONG:
        case MYSQL_TYPE_YEAR:
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &ints_[c];
          break;
        case MYSQL_TYPE_FLOAT:
        case MYSQL_TYPE_DOUBLE:
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = &doubles_[c];
          break;
        default:
          b.buffer_type = MYSQL_TYPE_STRING;
          // Stored results report their longest value; streamed ones start
          // with a small buffer that grows as longer values come.
          buffers_[c].resize(std::max<unsigned long>(fields[c].max_length, 64));
          b.buffer = buffers_[c].data();
          b.buffer_length = buffers_[c].size();
          break;
      }
      b.length = &lengths_[c];
      b.is_null = &isNull_[c];
    }
    if (mysql_stmt_bind_result(stmt_, binds_.data()) != 0) throwStmt(stmt_, conn_.handle());
  }

  void executeText(bool streamed) {
    if (mysql_real_query(conn_.handle(), sql_.text.data(), sql_.text.size()) != 0)
      throwMy(conn_.handle());
    text_ = streamed ? mysql_use_result(conn_.handle()) : mysql_store_result(conn_.handle());
    if (text_ == nullptr && mysql_field_count(conn_.handle()) != 0) throwMy(conn_.handle());
  }

  bool fetchText(std::vector<Field>& row) {
    MYSQL_ROW r = mysql_fetch_row(text_);
    if (r == nullptr) {
      // A streamed result also ends this way when reading fails.
      const bool failed = mysql_errno(conn_.handle()) != 0;
      const MyError failure = connectionError(conn_.handle());
      closeResult();
      if (failed) throwMyError(failure);
      return false;
    }
    unsigned n = mysql_num_fields(text_);
    unsigned long* lengths = mysql_fetch_lengths(text_);
    row.resize(n);
    for (unsigned c = 0; c < n; ++c) {
      Value& v = row[c].value();
      v.kind = r[c] == nullptr ? Value::Kind::Null : Value::Kind::Text;
      if (r[c] != nullptr) v.text.assign(r[c], lengths[c]);
    }
    return true;
  }

  MyConnection& conn_;
  ParsedSql sql_;
  MYSQL_STMT* stmt_ = nullptr;
  bool unsupported_ = false;  // the text runs through the text protocol
  bool hasResult_ = false;
  MYSQL_RES* text_ = nullptr;  // result of the text protocol
  std::vector<MYSQL_BIND> params_;
  std::vector<unsigned long> paramLengths_;
  std::vector<MYSQL_BIND> binds_;
  std::vector<std::int64_t> ints_;
  std::vector<double> doubles_;
  std::vector<unsigned long> lengths_;
  std::vector<my_bool> isNull_;
  std::vector<std::vector<char>> buffers_;
};

std::unique_ptr<StatementImpl> MyConnection::newStatement(const ParsedSql& sql) {
  return std::make_unique<MyStatement>(*this, sql);
}

}  // namespace

std::unique_ptr<ConnectionImpl> connectMySQL(const ConnectArgs& args) {
  return std::make_unique<MyConnection>(args);
}

}  // namespace dbkit::detail
