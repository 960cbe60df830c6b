// The attempts of work that runs again after a conflict between
// transactions.
#include "appdb/conflictretry.h"

#include <algorithm>
#include <utility>

// Records the turn and lock-wait deadline the connection had before, so the destructor can put
// both back; when the lease yields no database, db_ is null and neither is read nor changed.
ConflictRetry::ConflictRetry(ApplicationDatabaseRef& lease, const log4cxx::LoggerPtr& logger,
                             std::wstring what, std::chrono::milliseconds budget, bool takesTurns)
    : lease_(lease),
      db_(lease.Get()),
      before_(db_ ? db_->GetTurn() : ApplicationDatabaseTemplate::Turn::kNone),
      deadlineBefore_(db_ ? db_->GetLockWaitDeadline() : ApplicationDatabaseTemplate::Deadline()),
      logger_(logger),
      what_(std::move(what)),
      backoff_(budget, takesTurns) {
  if (!db_) return;
  // A connection that is already alone keeps that turn rather than being lowered to shared.
  if (takesTurns && before_ != ApplicationDatabaseTemplate::Turn::kAlone)
    db_->SetTurn(ApplicationDatabaseTemplate::Turn::kShared);
  // The lock waits end at the earlier of any deadline the connection already had and this budget's
  // end: an outer deadline 2 s away and a budget ending in 5 s keep the 2 s one.
  db_->SetLockWaitDeadline(deadlineBefore_ ? std::min(*deadlineBefore_, backoff_.Deadline())
                                           : backoff_.Deadline());
}

ConflictRetry::~ConflictRetry() {
  // Puts back the earlier turn and deadline even after Another switched the connection to alone.
  if (!db_) return;
  db_->SetTurn(before_);
  db_->SetLockWaitDeadline(deadlineBefore_);
}

void ConflictRetry::Begin() {
  // The conflict count as the attempt begins; Conflicted compares against it, so only conflicts
  // counted during this attempt make it one.
  if (lease_) conflicts_ = lease_->ConflictCount();
}

bool ConflictRetry::Conflicted() const {
  // A connection in no known state is not used again.
  return lease_ && !lease_.Discarded() && lease_->ConflictCount() != conflicts_;
}

bool ConflictRetry::Another() {
  // A failure without a conflict returns false at once, with no pause, so it reaches the caller
  // unchanged.
  if (!Conflicted()) return false;
  if (!backoff_.PauseForAnother()) {
    LOG4CXX_WARN(logger_, what_ << L" still conflicted with concurrent transactions after "
                                << backoff_.Attempts() << L" attempts in "
                                << backoff_.Elapsed().count() << L" ms; giving up");
    return false;
  }
  const bool alone = backoff_.Alone();
  // From now on, the transactions on this connection take the alone turn; the destructor restores
  // the earlier one.
  if (alone) db_->SetTurn(ApplicationDatabaseTemplate::Turn::kAlone);
  LOG4CXX_DEBUG(logger_, what_ << L" conflicted with a concurrent transaction; running it again"
                               << (alone ? L" alone" : L"") << L" (attempt "
                               << backoff_.Attempts() << L", " << backoff_.Elapsed().count()
                               << L" ms after the first)");
  return true;
}

std::wstring ConflictRetry::GiveUpText() const {
  return L" (it lost to concurrent writers at each of its " +
         std::to_wstring(backoff_.Attempts()) + L" attempts in " +
         std::to_wstring(backoff_.Elapsed().count()) + L" ms; trying it again may succeed)";
}

void ConflictRetry::Succeeded() const {
  if (backoff_.Attempts() > 1)
    LOG4CXX_DEBUG(logger_, what_ << L" succeeded at attempt " << backoff_.Attempts() << L", "
                                 << backoff_.Elapsed().count() << L" ms after the first");
}
