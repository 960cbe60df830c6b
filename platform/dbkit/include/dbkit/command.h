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
  void endResult();   // closes an open result, keeps the statement
  void resultDone();  // the open result has ended (read or closed)
  const detail::ParsedSql& parsed();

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
};

}  // namespace dbkit

#endif  // DBKIT_COMMAND_H_
