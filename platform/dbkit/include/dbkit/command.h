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
}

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
  void execute();

  // The parameter of marker ":n". Throws Exception when the text has no such
  // marker.
  Param& param(int n);

  // Moves to the next row of the result; false when there is none (also for
  // statements that return no rows).
  bool fetchNext();
  // Field n (from 1) of the current row. Throws Exception when n is out of
  // range or there is no current row.
  const Field& field(int n) const;

 private:
  friend class Connection;
  void detach();          // the connection goes away or disconnects
  void endResult();       // closes an open result, keeps the statement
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
};

}  // namespace dbkit

#endif  // DBKIT_COMMAND_H_
