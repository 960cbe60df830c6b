// The transaction guard's commit and rollback.
#include "appdb/transactionguard.h"

#include <string>

TransactionGuard::TransactionGuard(ApplicationDatabaseRef& lease,
                                   ApplicationDatabaseTemplate::Isolation isolation)
    : lease_(lease), db_(lease.Get()) {
  // Without a connection nothing begins: Begun and Commit are false and the destructor does
  // nothing.
  if (!db_) return;
  begun_ = db_->BeginTransaction(isolation) != 0;
  conflicts_ = db_->ConflictCount();
}

TransactionGuard::~TransactionGuard() {
  if (!committed_ && db_) Rollback();
}

bool TransactionGuard::Commit() {
  // Set first so that the destructor never rolls back a second time, even after Commit's own
  // rollback.
  committed_ = true;
  if (!db_) return false;
  if (db_->ConflictCount() != conflicts_) {
    Rollback();
    db_->setErrorMessage(
        L"The transaction was rolled back: a statement of it conflicted with a concurrent "
        L"transaction");
    return false;
  }
  if (db_->CommitTransaction()) return true;
  // The commit's error is read before Rollback, which may leave an error of its own, and set again
  // afterwards with whether it is database text and a conflict.
  const bool fromDatabase = db_->errorIsDatabaseText();
  const bool conflict = db_->errorIsConflict();
  const std::wstring commitError = db_->getErrorMessage();
  Rollback();
  if (fromDatabase)
    db_->setDatabaseErrorMessage(commitError, conflict);
  else
    db_->setErrorMessage(commitError.c_str());
  return false;
}

void TransactionGuard::Rollback() {
  // A failed rollback leaves the connection's state unknown, so the lease discards it.
  if (!db_->RollbackTransaction()) lease_.Discard();
}
