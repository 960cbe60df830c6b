// The interface each back end (SQLite, PostgreSQL, MySQL, ODBC) implements
// behind Connection and Command.
#ifndef DBKIT_SRC_BACKEND_H_
#define DBKIT_SRC_BACKEND_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dbkit/exception.h"
#include "dbkit/types.h"
#include "dbkit/value.h"
#include "sqltext.h"

namespace dbkit::detail {

// One statement text on one back-end connection. Made by
// ConnectionImpl::newStatement; destroyed before its connection. While a
// statement has executions queued (queue), the Command and Connection
// objects call nothing else on the connection, its other statements
// included, until they have called flush. A back end that queues makes
// prepare and execute of the statement itself flush first (throwing the
// error) and its destructor wait for them (dropping the error).
class StatementImpl {
 public:
  virtual ~StatementImpl();
  // Compiles the text for repeated execution.
  virtual void prepare() = 0;
  // Runs the text; values[k] is the value of marker sql.slots[k] (never
  // null). Ends the previous result. streamed: rows are read from the
  // database as fetch asks for them (see ResultMode); a back end that always
  // reads that way may ignore it.
  virtual void execute(const std::vector<const Value*>& values, bool streamed) = 0;
  // Reads the next row into row (resized to the column count); false when the
  // result has no more rows or there is no result. Throws for a database
  // error met while reading.
  virtual bool fetch(std::vector<Field>& row) = 0;
  // Ends the current result (rows not fetched are dropped, and the
  // connection is free for other statements again); the statement stays
  // prepared. Leaves queued executions alone.
  virtual void closeResult() = 0;
  // Runs the text, which returns no rows, like execute; the back end may
  // send it and learn its outcome later (the values are copied or sent
  // before the call returns). Throws a database error of this or an earlier
  // queued execution of this statement; after such an error nothing remains
  // queued. A refused value (NUL on PostgreSQL) is thrown before anything is
  // sent and leaves the executions queued before it queued. The default runs
  // execute and ends its result at once.
  virtual void queue(const std::vector<const Value*>& values);
  // Waits for the outcome of every queued execution and throws the first
  // database error among them; afterwards nothing remains queued, thrown or
  // not, and the connection takes other statements again. Nothing to do
  // when nothing is queued (the default).
  virtual void flush();
};

// Settings handed to a back end's connect function.
struct ConnectArgs {
  std::string connectString;  // UTF-8
  std::string user;
  std::string password;
  const std::map<std::wstring, std::wstring>* options = nullptr;
};

// One open session. The destructor closes it and never throws. The
// Connection object calls setAutoCommit only to change the mode and rollback
// only with auto-commit off.
class ConnectionImpl {
 public:
  virtual ~ConnectionImpl();
  virtual const SqlDialect& dialect() const = 0;
  virtual bool isAlive() = 0;
  virtual void setIsolationLevel(IsolationLevel level) = 0;
  // on == false: later statements run in one transaction. on == true: commits
  // it; when that fails, rolls back, returns to auto-commit and throws.
  virtual void setAutoCommit(bool on) = 0;
  virtual void rollback() = 0;
  virtual NativeHandles nativeHandles() const = 0;
  virtual std::unique_ptr<StatementImpl> newStatement(const ParsedSql& sql) = 0;
};

std::unique_ptr<ConnectionImpl> connectSQLite(const ConnectArgs& args);
std::unique_ptr<ConnectionImpl> connectPostgreSQL(const ConnectArgs& args);
std::unique_ptr<ConnectionImpl> connectMySQL(const ConnectArgs& args);
std::unique_ptr<ConnectionImpl> connectODBC(const ConnectArgs& args);

// Splits a "[host][:port]@database" connect string. host keeps no brackets;
// port is empty when not given; a host starting with '/' is a socket path and
// takes no port. Without '@' the whole text is the address and database is
// empty; the result tells whether there was an '@'.
bool splitServerAddress(const std::string& connectString, std::string& host, std::string& port,
                        std::string& database);

// The ODBC connection string for a kit connect string of the SQL Server
// client (see Connection::connect), with UID and PWD added when given.
// Values are braced, so a ';' in them cannot add attributes.
std::string odbcConnectionString(const ConnectArgs& args);

// Texts of kit errors, shared by the back ends.
[[noreturn]] void throwError(const std::string& message,
                             const std::vector<std::string>& nested = {},
                             ErrorKind kind = ErrorKind::Other);

// The kind of failure a standard SQLSTATE names: 40001 serialization failure
// (SQL Server reports a deadlock victim so too), 40P01 deadlock, 23505
// unique violation; anything else is Other.
ErrorKind kindOfSqlState(const std::string& state);

}  // namespace dbkit::detail

#endif  // DBKIT_SRC_BACKEND_H_
