// dbkit::Connection: options, back-end selection and the auto-commit rules
// common to every back end.
#include "dbkit/connection.h"

#include "backend.h"
#include "common/unicode.h"
#include "dbkit/command.h"
#include "dbkit/exception.h"

namespace dbkit {

Connection::Connection() = default;

Connection::~Connection() {
  disconnect();
  for (Command* c : commands_) c->connection_ = nullptr;
}

void Connection::setOption(const std::wstring& name, const std::wstring& value) {
  options_[name] = value;
}

std::wstring Connection::option(const std::wstring& name) const {
  auto it = options_.find(name);
  return it == options_.end() ? std::wstring() : it->second;
}

void Connection::connect(const std::wstring& connectString, const std::wstring& user,
                         const std::wstring& password, int client) {
  if (impl_) throw Exception(L"The connection is already connected");
  detail::ConnectArgs args;
  args.connectString = Common::Unicode::toUtf8(connectString);
  args.user = Common::Unicode::toUtf8(user);
  args.password = Common::Unicode::toUtf8(password);
  args.options = &options_;
  switch (client) {
    case SQLiteClient: impl_ = detail::connectSQLite(args); break;
    case PostgreSQLClient: impl_ = detail::connectPostgreSQL(args); break;
    case MySQLClient: impl_ = detail::connectMySQL(args); break;
    case SQLServerClient: impl_ = detail::connectODBC(args); break;
    default: throw Exception(L"Unsupported database client code " + std::to_wstring(client));
  }
  client_ = client;
  autoCommit_ = true;
  for (Command* c : commands_) c->detach();  // re-parse for this back end
  if (isolation_ != IsolationLevel::Unknown) {
    try {
      impl_->setIsolationLevel(isolation_);
    } catch (...) {
      impl_.reset();
      throw;
    }
  }
}

bool Connection::isConnected() const { return impl_ != nullptr; }

bool Connection::isAlive() {
  if (!impl_) return false;
  try {
    endStreamedResult();
    return impl_->isAlive();
  } catch (...) {
    return false;
  }
}

void Connection::disconnect() {
  if (!impl_) return;
  // Queued executions are waited for (in auto-commit mode they would
  // otherwise never run); their error goes with the session.
  endStreamedResult();
  holder_ = nullptr;  // the session and its results go
  // Back-end statements go first: they hold handles of the session.
  for (Command* c : commands_) c->detach();
  impl_.reset();
  keptError_.reset();
  autoCommit_ = true;
}

detail::ConnectionImpl& Connection::impl() {
  if (!impl_) throw Exception(L"The connection is not connected to a database");
  return *impl_;
}

void Connection::endStreamedResult(const Command* keep) {
  if (holder_ != nullptr && holder_ != keep) holder_->endResult();
}

void Connection::keepError(const Exception& error) {
  if (!keptError_) keptError_ = error;
}

void Connection::throwKeptError() {
  if (!keptError_) return;
  const Exception error = *keptError_;
  keptError_.reset();
  throw error;
}

void Connection::endResults() {
  // The streamed result first: until it has ended, the session is busy with
  // it, and MariaDB's client library, asked to free another statement's
  // stored result meanwhile, loses track of the rows still due and later
  // waits for them for ever.
  endStreamedResult();
  for (Command* c : commands_) c->endResult();
}

void Connection::setIsolationLevel(IsolationLevel level) {
  if (impl_) {
    endStreamedResult();
    throwKeptError();
    impl_->setIsolationLevel(level);
  }
  isolation_ = level;
}

void Connection::setAutoCommit(bool on) {
  if (on == autoCommit_) return;
  auto& backend = impl();
  if (on) {
    endResults();        // no open cursor or queued execution across the commit
    autoCommit_ = true;  // even when the commit fails: the back end rolled back
    if (keptError_) {
      // A queued execution of the transaction failed: rolled back, never
      // committed. The kept error says more than a failure of these.
      try {
        backend.rollback();
      } catch (const Exception&) {
      }
      try {
        backend.setAutoCommit(true);  // nothing left to commit
      } catch (const Exception&) {
      }
      throwKeptError();
    }
    backend.setAutoCommit(true);
  } else {
    endStreamedResult();
    throwKeptError();
    backend.setAutoCommit(false);
    autoCommit_ = false;
  }
}

void Connection::rollback() {
  if (autoCommit_) return;
  auto& backend = impl();
  endResults();
  keptError_.reset();  // it failed work now undone
  backend.rollback();
}

NativeHandles Connection::nativeHandles() const {
  return impl_ ? impl_->nativeHandles() : NativeHandles{client_, nullptr, nullptr};
}

}  // namespace dbkit
