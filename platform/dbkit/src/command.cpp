// dbkit::Command: marker bookkeeping and the hand-over of statements to the
// connection's back end.
#include "dbkit/command.h"

#include "backend.h"
#include "dbkit/connection.h"
#include "dbkit/exception.h"

namespace dbkit {

// Registers the command in the connection's set, so that connect, disconnect and the connection's
// destructor can reach it; the text is parsed and the back-end statement made only on first use.
Command::Command(Connection& connection, const std::wstring& text)
    : connection_(&connection), text_(text) {
  connection_->commands_.insert(this);
}

Command::~Command() {
  if (connection_ != nullptr) {
    // Ends another command's streamed result or queued executions but not this one's; this
    // command's own queued executions are then waited for, with their error kept on the connection
    // instead of thrown from a destructor.
    if (stmt_) connection_->endStreamedResult(this);
    if (queued_) endResult();
    resultDone();
    stmt_.reset();
    connection_->commands_.erase(this);
  }
}

// Run by the connection on connect and disconnect: dropping the statement and the parse makes the
// next use parse again for the current client. A streamed result still open is marked cut off, so
// the next fetchNext throws instead of returning false.
void Command::detach() {
  if (queued_) endResult();
  if (streamed_ && hasRow_) cutOff_ = true;
  resultDone();
  stmt_.reset();
  parsed_.reset();
  valuesStale_ = true;
  hasRow_ = false;
  row_.clear();
}

void Command::resultDone() {
  hasRow_ = false;
  // Only a streamed or queued command can be the connection's holder, so only then is there a hold
  // to release.
  if (!streamed_ && !queued_) return;
  streamed_ = false;
  queued_ = false;
  if (connection_ != nullptr && connection_->holder_ == this) connection_->holder_ = nullptr;
}

void Command::flushQueued() {
  // resultDone runs before flush, so queued_ is cleared even when flush throws, as the back end
  // leaves nothing queued after a flush.
  resultDone();
  if (stmt_) stmt_->flush();
}

void Command::endResult() {
  // Called when the connection needs the session for another use, which must not see this
  // command's errors: a queued error is kept for the next use that can throw it.
  if (queued_) {
    try {
      flushQueued();
    } catch (const Exception& e) {
      if (connection_ != nullptr) connection_->keepError(e);
    }
    return;
  }
  // hasRow_ means a result may still be open, so closeResult runs only then.
  if (stmt_ && hasRow_) stmt_->closeResult();
  if (streamed_ && hasRow_) cutOff_ = true;
  resultDone();
  row_.clear();
}

void Command::setCommandText(const std::wstring& text) {
  // Any other command's hold on the session ends first; the parameters are dropped because the new
  // text may have other markers.
  if (connection_ != nullptr && stmt_) connection_->endStreamedResult(this);
  detach();
  cutOff_ = false;
  params_.clear();
  values_.clear();
  valuesStale_ = true;
  text_ = text;
}

const detail::ParsedSql& Command::parsed() {
  int client = connection_ != nullptr ? connection_->client() : 0;
  // Parse again when the client changed, e.g. a text parsed with client 0 by param() before
  // connect is parsed with the PostgreSQL dialect once client is 10.
  if (!parsed_ || parsed_->client != client) {
    detail::SqlDialect dialect;
    if (connection_ != nullptr && connection_->impl_) dialect = connection_->impl_->dialect();
    parsed_ = std::make_unique<detail::ParsedSql>(detail::parseSql(text_, dialect));
    valuesStale_ = true;
    parsed_->client = client;
  }
  return *parsed_;
}

// Every executing use goes through here: it needs a connection, ends another command's hold (which
// may keep an error) and then throws any kept error before this use goes on.
detail::ConnectionImpl& Command::claim() {
  if (connection_ == nullptr) throw Exception(L"The command's connection no longer exists");
  auto& backend = connection_->impl();
  connection_->endStreamedResult(this);
  connection_->throwKeptError();
  return backend;
}

void Command::prepare() {
  auto& backend = claim();
  // This command's own queued executions are flushed first, with their error thrown here.
  if (queued_) flushQueued();
  if (!stmt_) stmt_ = backend.newStatement(parsed());
  resultDone();
  cutOff_ = false;
  stmt_->prepare();
}

void Command::bindValues(const detail::ParsedSql& sql) {
  // Rebuilt when a parameter was added or the parse changed, e.g. slots {1, 2} with only :1 set
  // give {&param 1, &null}.
  if (valuesStale_ || values_.size() != sql.slots.size()) {
    // Params live in a map, so their addresses hold until the text changes.
    static const detail::Value null;
    values_.assign(sql.slots.size(), &null);
    for (size_t k = 0; k < sql.slots.size(); ++k) {
      auto it = params_.find(sql.slots[k]);
      if (it != params_.end()) values_[k] = &it->second.value();
    }
    valuesStale_ = false;
  }
}

void Command::execute(ResultMode mode) {
  auto& backend = claim();
  if (queued_) flushQueued();
  const auto& sql = parsed();
  if (!stmt_) stmt_ = backend.newStatement(sql);
  bindValues(sql);
  resultDone();
  cutOff_ = false;
  row_.clear();
  const bool streamed = mode == ResultMode::Streamed;
  stmt_->execute(values_, streamed);
  hasRow_ = true;  // a result may be open; fetchNext tells
  if (streamed) {
    streamed_ = true;
    // A streamed result holds the session, so any other use ends it first.
    connection_->holder_ = this;
  }
}

void Command::queue() {
  auto& backend = claim();
  const auto& sql = parsed();
  if (!stmt_) stmt_ = backend.newStatement(sql);
  bindValues(sql);
  // A second queue call while executions are queued only adds one, keeping the result state and
  // holder already set.
  if (!queued_) {
    resultDone();  // the statement's own result ends with the call below
    cutOff_ = false;
    row_.clear();
    queued_ = true;  // also when the call throws: a flush then finds out
    connection_->holder_ = this;
  }
  stmt_->queue(values_);
}

void Command::flush() {
  if (connection_ == nullptr) return;  // disconnecting waited for them
  // An error kept from an earlier use is thrown before this command's own queued error.
  connection_->throwKeptError();
  if (queued_) flushQueued();
}

Param& Command::param(int n) {
  // Checks the marker against the parsed text; a new parameter marks the value table stale so
  // bindValues picks up its address.
  if (parsed().slotOf(n) < 0)
    throw Exception(L"The command text has no parameter :" + std::to_wstring(n));
  auto it = params_.find(n);
  if (it == params_.end()) {
    it = params_.emplace(n, Param()).first;
    valuesStale_ = true;
  }
  return it->second;
}

std::size_t Command::parameterBytes() const {
  std::size_t bytes = 0;
  for (const auto& [marker, param] : params_) bytes += param.value().text.size();
  return bytes;
}

bool Command::fetchNext() {
  // Checked before anything else, so a streamed result ended by another use throws rather than
  // reading as finished.
  if (cutOff_)
    throw Exception(
        L"The streamed result was ended by another use of its connection before all rows were "
        L"read");
  // Without a statement or once the result has ended, every call returns false.
  if (!stmt_ || !hasRow_) {
    row_.clear();
    return false;
  }
  bool more;
  try {
    more = stmt_->fetch(row_);
  } catch (...) {
    // A failed read ends the result and releases the connection's hold before the error goes on.
    resultDone();
    row_.clear();
    throw;
  }
  if (!more) {
    resultDone();
    row_.clear();
  }
  return more;
}

const Field& Command::field(int n) const {
  if (row_.empty())
    throw Exception(L"There is no current row to read field " + std::to_wstring(n) + L" from");
  // Fields count from 1: field(1) is row_[0], and on a row of 3 fields field(4) throws.
  if (n < 1 || n > static_cast<int>(row_.size()))
    throw Exception(L"Field " + std::to_wstring(n) + L" is out of range: the row has " +
                    std::to_wstring(row_.size()) + L" fields");
  return row_[n - 1];
}

}  // namespace dbkit
