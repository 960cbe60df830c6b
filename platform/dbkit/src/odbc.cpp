// ODBC back end over the linked unixODBC driver manager, for SQL Server (and
// any driver with the Unicode ODBC functions). Text crosses as UTF-16
// SQLWCHAR; statements are compiled with SQLPrepare only when asked to.
#include <sql.h>
#include <sqlext.h>

#include <cstring>

#include "backend.h"
#include "common/unicode.h"

namespace dbkit::detail {
namespace {

using Common::Unicode::fromUtf16;
using Common::Unicode::fromUtf8;
using Common::Unicode::toUtf16;
using Common::Unicode::toUtf8;

// sqlw reinterprets a char16_t buffer as SQLWCHAR, so the two must have the same size for every W
// call in this file to read the right characters.
static_assert(sizeof(SQLWCHAR) == sizeof(char16_t), "the kit passes UTF-16 to ODBC");

std::u16string toSql(const std::string& utf8) { return toUtf16(fromUtf8(utf8)); }
// The pointer aims into s's own buffer; it stays valid only while s lives and is not resized,
// which is why the strings it is used on are kept in members or locals until the call returns.
SQLWCHAR* sqlw(std::u16string& s) { return reinterpret_cast<SQLWCHAR*>(s.data()); }

// SQL_SUCCESS_WITH_INFO counts as success, so warnings such as truncation never throw from here.
bool ok(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

// Diagnostic records of a handle: the first one is the message, the others
// nest under it.
struct Diagnostics {
  std::string state;      // SQLSTATE of the first record
  SQLINTEGER native = 0;  // the driver's own code of the first record
  std::string message;
  std::vector<std::string> nested;

  // SQL Server reports a duplicate key as 23000 with its own code.
  ErrorKind kind() const {
    if (state == "23000" && (native == 2601 || native == 2627)) return ErrorKind::UniqueViolation;
    return kindOfSqlState(state);
  }
};

// Reads the records numbered from 1 up to 19, stopping at the first call that fails, normally
// SQL_NO_DATA after the last record. Diagnostics of a handle are replaced by its next call, so
// this must run before anything else is done with it.
Diagnostics diagnostics(SQLSMALLINT type, SQLHANDLE handle) {
  Diagnostics d;
  for (SQLSMALLINT i = 1; i < 20; ++i) {
    SQLWCHAR state[6] = {};
    SQLINTEGER native = 0;
    std::u16string text(1024, u'\0');
    SQLSMALLINT length = 0;
    SQLRETURN rc =
        SQLGetDiagRecW(type, handle, i, state, &native, reinterpret_cast<SQLWCHAR*>(text.data()),
                       static_cast<SQLSMALLINT>(text.size()), &length);
    if (!ok(rc)) break;
    // A longer message reports its full length but is cut to the buffer, leaving one character for
    // the terminator: a reported 1500 keeps 1023 characters.
    text.resize(std::min<size_t>(length, text.size() - 1));
    std::string line = toUtf8(fromUtf16(text));
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ' || line.back() == ';'))
      line.pop_back();
    if (i == 1) {
      // The SQLSTATE buffer holds five characters plus the terminator; zeros are skipped and each
      // character is narrowed to a byte.
      for (SQLWCHAR c : state) {
        if (c != 0) d.state += static_cast<char>(c);
      }
      d.native = native;
      d.message = line;
    } else {
      d.nested.push_back(line);
    }
  }
  // Also reached when no record could be read at all, or when the first record has empty text.
  if (d.message.empty()) d.message = "The ODBC driver reported an error without a message";
  return d;
}

[[noreturn]] void throwDiag(SQLSMALLINT type, SQLHANDLE handle) {
  Diagnostics d = diagnostics(type, handle);
  throwError(d.message, d.nested, d.kind());
}

// A value of an ODBC connection string, braced so that ';' and '}' in it
// cannot end it early.
std::string braced(const std::string& value) {
  std::string out = "{";
  for (char c : value) {
    out += c;
    if (c == '}') out += '}';
  }
  return out + "}";
}

class ODBCConnection : public ConnectionImpl {
 public:
  // Handles are made in the order environment, ODBC 3 version, connection, connect. A throwing
  // constructor runs no destructor, so each failure frees what exists in reverse order, reading
  // the diagnostics before the connection handle goes.
  explicit ODBCConnection(const ConnectArgs& args) {
    if (!ok(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_)))
      throwError("Cannot allocate an ODBC environment");
    SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    if (!ok(SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc_))) {
      SQLFreeHandle(SQL_HANDLE_ENV, env_);
      throwError("Cannot allocate an ODBC connection");
    }
    std::u16string text = toSql(odbcConnectionString(args));
    // With SQL_DRIVER_NOPROMPT the driver never opens a dialog; missing details make the connect
    // fail instead.
    SQLRETURN rc = SQLDriverConnectW(dbc_, nullptr, sqlw(text), SQL_NTS, nullptr, 0, nullptr,
                                     SQL_DRIVER_NOPROMPT);
    if (!ok(rc)) {
      Diagnostics d = diagnostics(SQL_HANDLE_DBC, dbc_);
      SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
      SQLFreeHandle(SQL_HANDLE_ENV, env_);
      throwError(d.message, d.nested);
    }
  }

  ~ODBCConnection() override {
    SQLDisconnect(dbc_);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    SQLFreeHandle(SQL_HANDLE_ENV, env_);
  }

  SQLHDBC dbc() { return dbc_; }

  const SqlDialect& dialect() const override {
    static const SqlDialect d{SqlDialect::Placeholder::Question, false, false, true, false};
    return d;
  }

  // A driver that reports the link dead answers at once; otherwise, or when it does not know the
  // attribute, a probe query decides.
  bool isAlive() override {
    SQLUINTEGER dead = SQL_CD_FALSE;
    if (ok(SQLGetConnectAttr(dbc_, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr)) &&
        dead == SQL_CD_TRUE)
      return false;
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    if (!ok(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &stmt))) return false;
    std::u16string probe = u"select 1";
    bool alive = ok(SQLExecDirectW(stmt, sqlw(probe), SQL_NTS));
    // A probe refused for another reason than the link (an aborted
    // transaction, say) still shows a live session.
    if (!alive) alive = diagnostics(SQL_HANDLE_STMT, stmt).state.rfind("08", 0) != 0;
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    return alive;
  }

  void setIsolationLevel(IsolationLevel level) override {
    SQLULEN value;
    switch (level) {
      case IsolationLevel::ReadUncommitted: value = SQL_TXN_READ_UNCOMMITTED; break;
      case IsolationLevel::ReadCommitted: value = SQL_TXN_READ_COMMITTED; break;
      case IsolationLevel::RepeatableRead: value = SQL_TXN_REPEATABLE_READ; break;
      case IsolationLevel::Serializable: value = SQL_TXN_SERIALIZABLE; break;
      // An unknown level leaves the driver's current isolation unchanged.
      default: return;
    }
    if (!ok(SQLSetConnectAttr(dbc_, SQL_ATTR_TXN_ISOLATION, reinterpret_cast<SQLPOINTER>(value),
                              0)))
      throwDiag(SQL_HANDLE_DBC, dbc_);
  }

  void setAutoCommit(bool on) override {
    if (!on) {
      if (!ok(SQLSetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT,
                                reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0)))
        throwDiag(SQL_HANDLE_DBC, dbc_);
      return;
    }
    // Turning auto-commit on first commits the open transaction. When that fails its diagnostics
    // are read before the rollback replaces them, the rollback's own error is nested, and
    // auto-commit is switched on either way before the commit's error is thrown.
    if (!ok(SQLEndTran(SQL_HANDLE_DBC, dbc_, SQL_COMMIT))) {
      Diagnostics d = diagnostics(SQL_HANDLE_DBC, dbc_);
      if (!ok(SQLEndTran(SQL_HANDLE_DBC, dbc_, SQL_ROLLBACK)))
        d.nested.push_back(diagnostics(SQL_HANDLE_DBC, dbc_).message);
      SQLSetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON),
                        0);
      throwError(d.message, d.nested, d.kind());
    }
    if (!ok(SQLSetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT,
                              reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0)))
      throwDiag(SQL_HANDLE_DBC, dbc_);
  }

  void rollback() override {
    if (!ok(SQLEndTran(SQL_HANDLE_DBC, dbc_, SQL_ROLLBACK))) throwDiag(SQL_HANDLE_DBC, dbc_);
  }

  NativeHandles nativeHandles() const override { return {SQLServerClient, dbc_, env_}; }
  std::unique_ptr<StatementImpl> newStatement(const ParsedSql& sql) override;

 private:
  SQLHENV env_ = SQL_NULL_HENV;
  SQLHDBC dbc_ = SQL_NULL_HDBC;
};

class ODBCStatement : public StatementImpl {
 public:
  // The text is converted to UTF-16 once and reused by every prepare and direct execution.
  ODBCStatement(ODBCConnection& conn, const ParsedSql& sql) : sql_(sql), text_(toSql(sql.text)) {
    if (!ok(SQLAllocHandle(SQL_HANDLE_STMT, conn.dbc(), &stmt_)))
      throwDiag(SQL_HANDLE_DBC, conn.dbc());
  }
  ~ODBCStatement() override { SQLFreeHandle(SQL_HANDLE_STMT, stmt_); }

  void prepare() override {
    closeResult();
    // A statement is prepared at most once; later executions then use SQLExecute.
    if (prepared_) return;
    if (!ok(SQLPrepareW(stmt_, sqlw(text_), static_cast<SQLINTEGER>(text_.size()))))
      throwDiag(SQL_HANDLE_STMT, stmt_);
    prepared_ = true;
  }

  void execute(const std::vector<const Value*>& values, bool /*streamed*/) override {
    closeResult();
    // Drops the previous execution's bindings, whose buffers bindParams is about to reassign.
    SQLFreeStmt(stmt_, SQL_RESET_PARAMS);
    bindParams(values);
    SQLRETURN rc = prepared_
                       ? SQLExecute(stmt_)
                       : SQLExecDirectW(stmt_, sqlw(text_), static_cast<SQLINTEGER>(text_.size()));
    // SQL_NO_DATA is what a searched update or delete that touched no rows returns, so it is not a
    // failure.
    if (!ok(rc) && rc != SQL_NO_DATA) throwDiag(SQL_HANDLE_STMT, stmt_);
    // A batch may begin with statements that return no rows; move on to the
    // first result that has columns.
    SQLSMALLINT columns = 0;
    // Stops at the first result with columns or at the end of the batch, where columns stays 0 and
    // no result is left open.
    while (true) {
      if (!ok(SQLNumResultCols(stmt_, &columns))) throwDiag(SQL_HANDLE_STMT, stmt_);
      if (columns > 0) break;
      rc = SQLMoreResults(stmt_);
      if (rc == SQL_NO_DATA) break;
      if (!ok(rc)) throwDiag(SQL_HANDLE_STMT, stmt_);
    }
    kinds_.assign(columns, Value::Kind::Text);
    for (SQLSMALLINT c = 0; c < columns; ++c) {
      SQLSMALLINT type = 0;
      SQLULEN size = 0;
      SQLSMALLINT digits = 0, nullable = 0, nameLength = 0;
      SQLWCHAR name[256];  // not used; some drivers insist on a buffer
      if (!ok(SQLDescribeColW(stmt_, c + 1, name, 256, &nameLength, &type, &size, &digits,
                              &nullable)))
        throwDiag(SQL_HANDLE_STMT, stmt_);
      // Only these SQL types read as numbers; DECIMAL, NUMERIC, dates and the rest stay text.
      switch (type) {
        case SQL_BIT:
        case SQL_TINYINT:
        case SQL_SMALLINT:
        case SQL_INTEGER:
        case SQL_BIGINT: kinds_[c] = Value::Kind::Int; break;
        case SQL_REAL:
        case SQL_FLOAT:
        case SQL_DOUBLE: kinds_[c] = Value::Kind::Double; break;
        default: break;
      }
    }
    open_ = columns > 0;
  }

  bool fetch(std::vector<Field>& row) override {
    if (!open_) return false;
    SQLRETURN rc = SQLFetch(stmt_);
    if (rc == SQL_NO_DATA) {
      closeResult();
      return false;
    }
    if (!ok(rc)) throwDiag(SQL_HANDLE_STMT, stmt_);
    row.resize(kinds_.size());
    // Columns are read in ascending order, the order SQLGetData generally requires.
    for (size_t c = 0; c < kinds_.size(); ++c)
      readColumn(static_cast<SQLUSMALLINT>(c + 1), kinds_[c], row[c].value());
    return true;
  }

  void closeResult() override {
    // SQL_CLOSE closes the cursor only; the statement handle and its prepared plan remain for the
    // next execution.
    if (open_) SQLFreeStmt(stmt_, SQL_CLOSE);
    open_ = false;
  }

 private:
  void bindParams(const std::vector<const Value*>& values) {
    size_t n = sql_.occurrences.size();
    texts_.assign(n, {});
    ints_.assign(n, 0);
    indicators_.assign(n, 0);
    for (size_t j = 0; j < n; ++j) {
      // Parameter j+1 takes the value named by occurrences[j], so one value may feed several
      // markers. The buffers live in members because the driver reads them at execution, after
      // this returns.
      const Value& v = *values[sql_.occurrences[j]];
      SQLUSMALLINT number = static_cast<SQLUSMALLINT>(j + 1);
      SQLRETURN rc;
      switch (v.kind) {
        case Value::Kind::Int:
          ints_[j] = static_cast<SQLINTEGER>(v.i);
          rc = SQLBindParameter(stmt_, number, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0,
                                &ints_[j], 0, &indicators_[j]);
          break;
        case Value::Kind::Double:
          rc = SQLBindParameter(stmt_, number, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 0, 0,
                                const_cast<double*>(&v.d), 0, &indicators_[j]);
          break;
        case Value::Kind::Text: {
          texts_[j] = toSql(v.text);
          // A column size of at least 1 keeps an empty string valid, bound with length 0; beyond
          // 4000 characters the long type is used, so a 5000-character text binds as
          // SQL_WLONGVARCHAR.
          SQLULEN chars = std::max<SQLULEN>(texts_[j].size(), 1);
          // The indicator is a byte count: three characters give 6.
          indicators_[j] = static_cast<SQLLEN>(texts_[j].size() * sizeof(SQLWCHAR));
          rc = SQLBindParameter(stmt_, number, SQL_PARAM_INPUT, SQL_C_WCHAR,
                                chars > 4000 ? SQL_WLONGVARCHAR : SQL_WVARCHAR, chars, 0,
                                sqlw(texts_[j]), indicators_[j], &indicators_[j]);
          break;
        }
        default:
          // Null binds no buffer; SQL_NULL_DATA in the indicator alone marks it.
          indicators_[j] = SQL_NULL_DATA;
          rc = SQLBindParameter(stmt_, number, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR, 1, 0,
                                nullptr, 0, &indicators_[j]);
          break;
      }
      if (!ok(rc)) throwDiag(SQL_HANDLE_STMT, stmt_);
    }
  }

  void readColumn(SQLUSMALLINT column, Value::Kind kind, Value& v) {
    SQLLEN indicator = 0;
    SQLRETURN rc;
    if (kind == Value::Kind::Int) {
      // Numbers land straight in the value, and their kind is set afterwards from the indicator,
      // so a NULL still comes back as Null.
      rc = SQLGetData(stmt_, column, SQL_C_SBIGINT, &v.i, sizeof v.i, &indicator);
    } else if (kind == Value::Kind::Double) {
      rc = SQLGetData(stmt_, column, SQL_C_DOUBLE, &v.d, sizeof v.d, &indicator);
    } else {
      // Long text arrives in pieces; every piece but the last fills the
      // buffer up to its terminating zero.
      std::u16string text;
      char16_t buffer[1024];
      while (true) {
        rc = SQLGetData(stmt_, column, SQL_C_WCHAR, buffer, sizeof buffer, &indicator);
        if (rc == SQL_NO_DATA) break;
        if (!ok(rc)) throwDiag(SQL_HANDLE_STMT, stmt_);
        if (indicator == SQL_NULL_DATA) break;
        // Each piece holds at most 1023 characters plus the terminator. A 3000-character value
        // gives pieces of 1023, 1023 and 954; the indicator counts the bytes still to come, halved
        // to characters.
        size_t room = sizeof buffer / sizeof buffer[0] - 1;
        size_t got = indicator == SQL_NO_TOTAL || static_cast<size_t>(indicator) / 2 > room
                         ? room
                         : static_cast<size_t>(indicator) / 2;
        text.append(buffer, got);
        // SQL_SUCCESS marks the last piece; SQL_SUCCESS_WITH_INFO means more data follows.
        if (rc == SQL_SUCCESS) break;
      }
      v.kind = indicator == SQL_NULL_DATA ? Value::Kind::Null : Value::Kind::Text;
      v.text = toUtf8(fromUtf16(text));
      return;
    }
    if (!ok(rc)) throwDiag(SQL_HANDLE_STMT, stmt_);
    v.kind = indicator == SQL_NULL_DATA ? Value::Kind::Null : kind;
  }

  ParsedSql sql_;
  std::u16string text_;
  SQLHSTMT stmt_ = SQL_NULL_HSTMT;
  bool prepared_ = false;
  bool open_ = false;  // a result with columns is open
  std::vector<Value::Kind> kinds_;
  std::vector<std::u16string> texts_;
  std::vector<SQLINTEGER> ints_;
  std::vector<SQLLEN> indicators_;
};

std::unique_ptr<StatementImpl> ODBCConnection::newStatement(const ParsedSql& sql) {
  return std::make_unique<ODBCStatement>(*this, sql);
}

}  // namespace

std::string odbcConnectionString(const ConnectArgs& args) {
  // A string holding '=' is taken as a full connection string. Otherwise a server address builds a
  // Driver/Server/Database string, with the port after a comma (host db1, port 1433 gives
  // Server={db1,1433}), and anything else is taken as a DSN name.
  std::string cs = args.connectString;
  if (cs.find('=') == std::string::npos) {
    std::string host, port, database;
    if (splitServerAddress(cs, host, port, database)) {
      std::string driver = "ODBC Driver 18 for SQL Server";
      if (args.options != nullptr) {
        // The ODBC.DRIVER option, when set and not empty, replaces the default driver name.
        auto it = args.options->find(L"ODBC.DRIVER");
        if (it != args.options->end() && !it->second.empty()) driver = toUtf8(it->second);
      }
      cs = "Driver=" + braced(driver) +
           ";Server=" + braced(port.empty() ? host : host + "," + port) +
           ";Database=" + braced(database) + ";";
    } else {
      cs = "DSN=" + braced(cs) + ";";
    }
  }
  // Ends the string with ';' so that the user and password can be appended as further keys: DSN=x
  // becomes DSN=x;.
  if (!cs.empty() && cs.back() != ';') cs += ';';
  if (!args.user.empty()) cs += "UID=" + braced(args.user) + ";";
  if (!args.password.empty()) cs += "PWD=" + braced(args.password) + ";";
  return cs;
}

std::unique_ptr<ConnectionImpl> connectODBC(const ConnectArgs& args) {
  return std::make_unique<ODBCConnection>(args);
}

}  // namespace dbkit::detail
