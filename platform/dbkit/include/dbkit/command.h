// A statement run on a Connection.
//
// The text may hold the markers ":1", ":2", ... wherever the database accepts
// a value. They are bound by number: in any order, a number may repeat (every
// occurrence gets the same value), and numbers need not be contiguous. A
// colon followed by digits inside a quoted string, a quoted identifier or a
// comment is not a marker, nor is one that follows a letter, digit,
// underscore, ']' or another colon (a cast "::int" or a slice "a[1:2]").
//
// Usage: setCommandText; optionally prepare (when the text will be executed
// several times with new values); set parameters; execute; fetchNext while it
// returns true and read fields. A new text ends the previous result and
// forgets the parameters; executing again ends the previous result.
//
// Results come in two modes (ResultMode):
//   Buffered  the back end may read the whole result at execute (PostgreSQL
//             and MySQL do); the connection stays free for other commands
//             while the rows are read.
//   Streamed  rows come from the database as fetchNext asks for them, so
//             memory does not grow with the result. Until the last row is
//             read the connection belongs to the result: any other use of it
//             (another command's prepare, execute, new text or destruction, a
//             transaction switch, rollback, isolation change or alive test)
//             first ends the result, dropping its unread rows (on PostgreSQL
//             by reading them), and a later fetchNext of the ended result
//             throws instead of reporting its end. A database error that
//             arrives part-way through the rows is thrown by fetchNext.
//             The text must hold a single statement.
// SQLite steps through every result either way.
//
// Queued executions: queue() runs a statement that returns no rows (an
// insert, update or delete of a single statement) with the current values
// like execute(), but the back end may send it and learn its outcome later,
// so that many executions do not each wait for a round trip. PostgreSQL
// sends them in libpq's pipeline mode and reads their outcomes every 256
// executions; the other back ends execute at once. A database error of a
// queued execution is thrown, as the same Exception (message, kind) that
// execute() would have thrown, by a later queue() or by flush(), which waits
// for every queued execution; the first error is thrown, and the executions
// still queued behind it are dropped (see the transaction rules below).
// While executions are queued the connection belongs to them as to a
// streamed result: every other use of the command or the connection (a new
// text, prepare, execute, another command, a transaction switch, rollback,
// isolation change, alive test, disconnect or destruction) first waits for
// them. An error such a wait meets is never lost: the use throws it when it
// can throw (execute, prepare, queue and flush of any command, a switch of
// the auto-commit mode, an isolation change); a use that cannot (a new
// text, destruction, an alive test) keeps it for the next of those, and a
// commit (setAutoCommit(true)) that meets a kept error rolls the transaction
// back and throws it. rollback() drops a kept error with the work it undoes;
// disconnect() drops it with the session.
// With auto-commit off, a failed queued execution fails the transaction as
// a failed execute() does (PostgreSQL aborts it). With auto-commit on,
// PostgreSQL runs the executions between two reads of the outcomes as one
// transaction: a failed one undoes the others of its group of 256 and the
// rest of the group is not run; the groups before it stay committed.
#ifndef DBKIT_COMMAND_H_
#define DBKIT_COMMAND_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dbkit/value.h"

namespace dbkit {

class Connection;
namespace detail {
class ConnectionImpl;
class StatementImpl;
struct ParsedSql;
}  // namespace detail

enum class ResultMode { Buffered, Streamed };

class Command {
 public:
  // A command on connection, which may still be unconnected; the back end's
  // statement is made when it is first needed. The connection must outlive
  // every use of the command (destroying it first detaches the command).
  explicit Command(Connection& connection, const std::wstring& text = L"");
  ~Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  void setCommandText(const std::wstring& text);
  const std::wstring& commandText() const { return text_; }

  // Compiles the text on the server (or in SQLite) for repeated execution.
  void prepare();
  // Runs the statement with the current parameter values. Throws Exception.
  void execute(ResultMode mode = ResultMode::Buffered);
  // Runs the statement, which must return no rows, with the current
  // parameter values, perhaps without waiting for its outcome (see queued
  // executions above). Throws Exception for a refused value, and for a
  // database error of this or an earlier queued execution.
  void queue();
  // Waits for the outcome of every execution this command queued; throws
  // the first database error among them, or one kept from an earlier wait.
  // Nothing queued: nothing to do.
  void flush();

  // The parameter of marker ":n". Throws Exception when the text has no such
  // marker.
  Param& param(int n);
  // The bytes the parameters' texts hold (the back end may hold a copy of
  // them besides, until the text changes).
  std::size_t parameterBytes() const;

  // Moves to the next row of the result; false when there is none (also for
  // statements that return no rows). Throws Exception for a database error
  // while reading rows and for a streamed result that another use of the
  // connection ended.
  bool fetchNext();
  // Field n (from 1) of the current row. Throws Exception when n is out of
  // range or there is no current row.
  const Field& field(int n) const;

 private:
  friend class Connection;
  void detach();      // the connection goes away or disconnects
  // Closes an open result or waits for the queued executions (an error
  // met is kept by the connection); keeps the statement.
  void endResult();
  void resultDone();  // the open result has ended (read or closed)
  // Waits for this command's queued executions; throws their first error.
  void flushQueued();
  // The back end, free of another command's result or queued executions;
  // throws an error kept from an earlier wait. Throws when not connected.
  detail::ConnectionImpl& claim();
  const detail::ParsedSql& parsed();
  void bindValues(const detail::ParsedSql& sql);  // fills values_

  Connection* connection_;
  std::wstring text_;
  std::unique_ptr<detail::ParsedSql> parsed_;  // for the current back end
  std::unique_ptr<detail::StatementImpl> stmt_;
  std::map<int, Param> params_;               // by marker number
  std::vector<const detail::Value*> values_;  // per slot, handed to the back end
  bool valuesStale_ = true;                   // values_ must be rebuilt
  std::vector<Field> row_;
  bool hasRow_ = false;
  bool streamed_ = false;  // the open result is streamed
  bool cutOff_ = false;    // a streamed result was ended by another use
  bool queued_ = false;    // executions may be queued on stmt_
};

}  // namespace dbkit

#endif  // DBKIT_COMMAND_H_
