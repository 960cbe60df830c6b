// A connection to one database through one of the linked client libraries.
//
// Transactions: a connection starts in auto-commit mode. setAutoCommit(false)
// opens a transaction that spans every statement until setAutoCommit(true)
// commits it; rollback() rolls it back and leaves auto-commit off (a new
// transaction starts with the next statement). Nothing else commits. When the
// commit fails, the transaction is rolled back, auto-commit is on again, and
// then the failure is thrown: the connection is never left inside a broken
// transaction. Executions a command queued (Command::queue) are waited for
// before any other use; the rules for an error met that way are in
// command.h: a commit never succeeds over one.
//
// A connection serves one thread at a time. Commands made on it must be used
// from the thread that uses the connection.
#ifndef DBKIT_CONNECTION_H_
#define DBKIT_CONNECTION_H_

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "dbkit/exception.h"
#include "dbkit/types.h"

namespace dbkit {

class Command;
namespace detail {
class ConnectionImpl;
}

class Connection {
 public:
  Connection();
  ~Connection();  // disconnects; commands made on it stay usable objects
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Options, set before connect. Known names:
  //   "SQLITE.LIBS"   path of the SQLite library; accepted and ignored (the
  //                   library is linked).
  //   "ODBC.DRIVER"   ODBC driver named for a "server@database" connect string
  //                   of the SQL Server client (default
  //                   "ODBC Driver 18 for SQL Server").
  // Other names are kept and ignored.
  void setOption(const std::wstring& name, const std::wstring& value);
  std::wstring option(const std::wstring& name) const;

  // Connects. connectString by client:
  //   SQLite      the database file path (created when missing); foreign
  //               keys are enforced, as on the servers.
  //   PostgreSQL  "[host][:port]@database" (host may be "[v6 address]" or a
  //               socket directory starting with '/'), or a libpq keyword
  //               string ("host=... dbname=...") taken as it is.
  //   MySQL       "[host][:port]@database" (host may be a socket path
  //               starting with '/'); the session uses utf8mb4.
  //   SQL Server  an ODBC connection string ("Driver=...;Server=...;"), a
  //               "server@database" pair (with the "ODBC.DRIVER" driver) or a
  //               bare data source name.
  // user and password are passed on when not empty (ignored for SQLite).
  // Throws Exception on failure or when already connected.
  void connect(const std::wstring& connectString, const std::wstring& user,
               const std::wstring& password, int client);
  // Client code given to connect (0 before the first connect).
  int client() const { return client_; }

  // Whether connect succeeded and disconnect has not been called.
  bool isConnected() const;
  // Asks the server whether the session is still usable (a round trip on the
  // servers). False when not connected. Never throws.
  bool isAlive();
  // Closes the session (an open transaction is rolled back by the server).
  // Never throws; doing it twice is harmless.
  void disconnect();

  // Isolation level of the transactions that start after this call; taking
  // effect inside an open transaction is up to the server. SQLite runs every
  // transaction serializable and accepts any level.
  void setIsolationLevel(IsolationLevel level);
  IsolationLevel isolationLevel() const { return isolation_; }

  // Switches auto-commit mode; setting the mode in force does nothing.
  // Switching it on commits the open transaction (see above on failure);
  // with an error of a queued execution kept, it rolls back and throws that
  // error instead. A switch throws such an error kept from before, too.
  void setAutoCommit(bool on);
  bool autoCommit() const { return autoCommit_; }

  // Rolls back the open transaction, and drops an error of a queued
  // execution kept for it; nothing to do in auto-commit mode.
  void rollback();

  // Handles of the client library; see NativeHandles.
  NativeHandles nativeHandles() const;

 private:
  friend class Command;
  detail::ConnectionImpl& impl();  // throws Exception when not connected
  // Ends the open streamed result, or waits for the queued executions,
  // unless they belong to keep; an error met is kept (keepError).
  void endStreamedResult(const Command* keep = nullptr);
  // Ends every command's result, the streamed one first.
  void endResults();
  // Keeps the error of a queued execution met by a use that cannot throw it,
  // for the next use that can (the first error only).
  void keepError(const Exception& error);
  // Throws the kept error, once.
  void throwKeptError();

  std::map<std::wstring, std::wstring> options_;
  std::unique_ptr<detail::ConnectionImpl> impl_;
  std::set<Command*> commands_;   // commands made on this connection
  // The command whose streamed result is open or whose executions are
  // queued: the connection belongs to it until they end.
  Command* holder_ = nullptr;
  std::optional<Exception> keptError_;  // see keepError
  int client_ = 0;
  IsolationLevel isolation_ = IsolationLevel::Unknown;
  bool autoCommit_ = true;
};

}  // namespace dbkit

#endif  // DBKIT_CONNECTION_H_
