// TransactionGuard: one transaction on a leased connection, rolled back
// unless it was committed.
//
// Made from a lease (which must outlive it), it begins a serializable
// transaction, or one guarded by row locks (a commit's, a setting's:
// ApplicationDatabaseTemplate::Isolation); Begun tells whether that worked (a
// connection that cannot begin fails its statements). Commit reports whether
// the commit succeeded; a failed commit is rolled back at once, keeping the
// commit's error text as the connection's last error. A transaction in which a
// statement failed for a conflict with a concurrent one (the connection's
// conflict count moved) is never committed, even when the operation went on
// past the failure: the database may have taken its work away already (MySQL
// then runs the next statements in a new transaction). Whenever a rollback
// fails, the connection's state is unknown and the lease discards it instead of
// returning it to the pool.
#ifndef LIBKOBSERVICE_SRC_SUPPORT_TRANSACTIONGUARD_H_
#define LIBKOBSERVICE_SRC_SUPPORT_TRANSACTIONGUARD_H_

#include <memory>

#include "appdb/applicationdatabaseref.h"

class TransactionGuard {
 public:
  explicit TransactionGuard(ApplicationDatabaseRef& lease,
                            ApplicationDatabaseTemplate::Isolation isolation =
                                ApplicationDatabaseTemplate::Isolation::kSerializable);
  ~TransactionGuard();
  TransactionGuard(const TransactionGuard&) = delete;
  TransactionGuard& operator=(const TransactionGuard&) = delete;

  // Whether the transaction began (false without a connection).
  bool Begun() const { return begun_; }

  // Commits; false (after the rollback) when the commit failed, or when the
  // guard holds no connection.
  bool Commit();

 private:
  // Rolls back; discards the connection when that fails.
  void Rollback();

  ApplicationDatabaseRef& lease_;
  std::shared_ptr<ApplicationDatabase> db_;
  bool begun_ = false;
  bool committed_ = false;
  long conflicts_ = 0;  // the connection's conflict count when it began
};

#endif  // LIBKOBSERVICE_SRC_SUPPORT_TRANSACTIONGUARD_H_
