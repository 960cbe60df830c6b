// The attempts of work that runs again after a conflict between
// transactions.
#include "appdb/conflictretry.h"

#include <utility>

ConflictRetry::ConflictRetry(ApplicationDatabaseRef& lease, const log4cxx::LoggerPtr& logger,
                             std::wstring what)
    : lease_(lease), logger_(logger), what_(std::move(what)) {}

void ConflictRetry::Begin() {
  ++attempt_;
  if (lease_) conflicts_ = lease_->ConflictCount();
}

bool ConflictRetry::WorthAnother() const {
  // A connection in no known state is not used again.
  return !Last() && lease_ && !lease_.Discarded() && lease_->ConflictCount() != conflicts_;
}

void ConflictRetry::Pause() {
  LOG4CXX_DEBUG(logger_, what_ << L" conflicted with a concurrent transaction; running it again ("
                               << attempt_ + 1 << L" of "
                               << ApplicationDatabaseTemplate::kConflictAttempts << L")");
  ApplicationDatabaseTemplate::PauseAfterConflict(attempt_);
}
