// Test support: see heldwriter.h.
#include "heldwriter.h"

#include <chrono>
#include <thread>

namespace kobservicetest {

// Members are set up in their declared order, so object_ (the database opened in process through
// the service) exists before lease_ takes one connection from its pool; that connection stays with
// the session for its whole life.
Session::Session(TestService& service, const std::wstring& name)
    : backend_(service.GetBackend()),
      object_(service.Database(name)),
      lease_(object_->GetDatabaseConnection()) {}

// Runs the statement on the session's own connection and collects field 1 of every row, read as an
// int. A statement without rows gives an empty vector.
std::vector<long> Session::Column(const std::wstring& statement) {
  lease_->SetCommandText(statement);
  dbkit::Command& command = *lease_->GetCommand();
  command.execute();
  std::vector<long> column;
  while (command.fetchNext()) column.push_back(command.field(1).asInt());
  return column;
}

// PostgreSQL gets pg_backend_pid(); every other back end gets the MySQL form connection_id().
// at(0) throws std::out_of_range when the query gives no row.
long Session::Id() {
  return Column(backend_ == Backend::PostgreSQL ? L"select pg_backend_pid()"
                                                : L"select connection_id()")
      .at(0);
}

// On PostgreSQL, a row of pg_stat_activity is kept when `session` is among the pids blocking it.
// On MySQL, the requesting transaction's thread is kept where the blocking one's thread is
// `session`. For session 42 that query ends in "where b.trx_mysql_thread_id = 42". The 120 ms
// sleep is longer than the 0.1 s after which InnoDB's lock view is read fresh.
std::vector<long> Session::WaitingFor(long session) {
  const std::wstring id = std::to_wstring(session);
  if (backend_ == Backend::MySQL) std::this_thread::sleep_for(std::chrono::milliseconds(120));
  return Column(backend_ == Backend::PostgreSQL
                    ? L"select pid from pg_stat_activity where " + id +
                          L" = any(pg_blocking_pids(pid))"
                    : L"select r.trx_mysql_thread_id from information_schema.innodb_lock_waits w "
                      L"join information_schema.innodb_trx r on r.trx_id = w.requesting_trx_id "
                      L"join information_schema.innodb_trx b on b.trx_id = w.blocking_trx_id "
                      L"where b.trx_mysql_thread_id = " +
                          id);
}

// 'Waiting for % metadata lock' matches a state such as "Waiting for table metadata lock".
// `fragment` goes between two % as pattern text, so any % or _ in it also acts as a wildcard.
std::vector<long> Session::MetadataWaiters(const std::wstring& fragment) {
  return Column(
      L"select id from information_schema.processlist where state like 'Waiting for % metadata "
      L"lock' and info like '%" +
      fragment + L"%'");
}

// Two sessions, so two connections: the holder takes the lock and the observer looks at the waits.
// id_ is read after holder_ exists, by declaration order. The metadata view is used only for a
// non-empty `metadataWait` on MySQL; otherwise `metadataWait` is ignored.
Hold::Hold(TestService& service, const std::wstring& name, const std::wstring& lock,
           const std::wstring& metadataWait)
    : holder_(service, name),
      observer_(service, name),
      id_(holder_.Id()),
      metadata_(!metadataWait.empty() && service.GetBackend() == Backend::MySQL),
      metadataWait_(metadataWait) {
  // The transaction opens before `lock` runs, so the lock it takes stays until Release resets
  // guard_. `lock` runs through Column, so it is executed and its rows are fetched.
  guard_.emplace(holder_.Lease());
  holder_.Column(lock);
}

// Polls the chosen view until some session shows up. An empty result means none was seen. The
// first waiter found becomes writer_, which Met then passes to WaitingFor.
bool Hold::Held() {
  const std::vector<long> waiting = kobtest::awaitValue(
      [&] {
        return metadata_ ? observer_.MetadataWaiters(metadataWait_) : observer_.WaitingFor(id_);
      },
      [](const std::vector<long>& sessions) { return !sessions.empty(); });
  if (waiting.empty()) return false;
  writer_ = waiting.front();
  return true;
}

}  // namespace kobservicetest
