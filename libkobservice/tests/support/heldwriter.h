// Test support: another writer's transaction held open where a test chose,
// by a lock that a session of the test's own holds, on the PostgreSQL and
// MariaDB test servers; and the look at which sessions wait for which, with
// which the test tells that the writer has come to the lock, and that a
// third party has come to the writer.
//
// Sessions are connections of the pool of a database object of the test
// service, driven by hand. PostgreSQL names the sessions that hold up a
// waiting one, for every kind of lock; MySQL names them for InnoDB's row
// locks only: a wait for a metadata lock (DDL, LOCK TABLES, a statement on
// a table that such a statement waits for) is told by the waiting
// statement's text instead.
#ifndef LIBKOBSERVICE_TESTS_SUPPORT_HELDWRITER_H_
#define LIBKOBSERVICE_TESTS_SUPPORT_HELDWRITER_H_

#include <optional>
#include <string>
#include <vector>

#include "appdb/applicationdatabaseref.h"
#include "appdb/applicationdbimpl.h"
#include "appdb/transactionguard.h"
#include "common/smartptr.h"
#include "testing/eventually.h"
#include "testservice.h"

namespace kobservicetest {

// A connection of the service's pool driven by hand: its statements, its
// session's id on the server, and the sessions waiting for a lock it holds.
class Session {
 public:
  Session(TestService& service, const std::wstring& name);

  ApplicationDatabaseRef& Lease() { return lease_; }
  std::wstring Table(const std::wstring& table) const { return lease_->QualifiedTableName(table); }

  // The first column of the rows `statement` reads, as numbers.
  std::vector<long> Column(const std::wstring& statement);

  long Id();

  // The sessions whose wait for a lock `session` holds up. MySQL shows
  // InnoDB's locks as they were when they were last read, unless they have
  // not been read for 0.1 s: a sample waits that long first.
  std::vector<long> WaitingFor(long session);

  // MySQL: the sessions waiting for a metadata lock (of a table or a
  // schema) in a statement whose text holds `fragment` (a pattern of LIKE;
  // the server does not name the holder).
  std::vector<long> MetadataWaiters(const std::wstring& fragment);

 private:
  Backend backend_;
  Common::SmartPtr<ApplicationDBImpl> object_;
  ApplicationDatabaseRef lease_;
};

// Holds another writer's transaction open where the test chose: `lock`, run
// in a transaction of the holder's, takes a lock that writer waits for.
// Held() waits until a session waits for the holder; Met(...) then until the
// commit has come to that writer. Release lets the writer go. On MySQL, a
// writer that waits for the holder's metadata lock is told by
// `metadataWait`, a fragment of its statement.
class Hold {
 public:
  Hold(TestService& service, const std::wstring& name, const std::wstring& lock,
       const std::wstring& metadataWait = L"");

  // Whether the writer now waits for the holder (and which session it is).
  bool Held();

  // Whether the commit came to the writer: it waits for it, or `done` holds
  // (its result came, or it ran again).
  template <class Done>
  bool Met(Done done) {
    return kobtest::eventually([&] { return done() || !observer_.WaitingFor(writer_).empty(); });
  }

  void Release() { guard_.reset(); }

  // The session that looks at the waits, for a test's own look.
  Session& Observer() { return observer_; }

 private:
  Session holder_;
  Session observer_;
  const long id_;
  const bool metadata_;
  const std::wstring metadataWait_;
  long writer_ = 0;
  std::optional<TransactionGuard> guard_;
};

}  // namespace kobservicetest

#endif  // LIBKOBSERVICE_TESTS_SUPPORT_HELDWRITER_H_
