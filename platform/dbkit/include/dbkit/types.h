// Small value types shared by the kit's connection and command: the client
// codes that select a database back end, transaction isolation levels and the
// native handles of a connection.
#ifndef DBKIT_TYPES_H_
#define DBKIT_TYPES_H_

namespace dbkit {

// Client codes accepted by Connection::connect. Callers usually hold the code
// as a plain int taken from their configuration.
enum Client : int {
  SQLServerClient = 3,    // ODBC (unixODBC driver manager)
  MySQLClient = 9,        // MariaDB Connector/C
  PostgreSQLClient = 10,  // libpq
  SQLiteClient = 11,      // libsqlite3, in process
};

// Isolation level of the transactions a connection runs.
enum class IsolationLevel : int {
  Unknown = -1,  // the server's default
  ReadUncommitted = 0,
  ReadCommitted = 1,
  RepeatableRead = 2,
  Serializable = 3,
};

// Handles of the client library behind a connected Connection. They stay
// owned by the connection; they are null when it is not connected.
//   SQLite: connection = sqlite3*
//   PostgreSQL: connection = PGconn*
//   MySQL: connection = MYSQL*
//   SQL Server: connection = SQLHDBC, environment = SQLHENV
struct NativeHandles {
  int client = 0;
  void* connection = nullptr;
  void* environment = nullptr;
};

}  // namespace dbkit

#endif  // DBKIT_TYPES_H_
