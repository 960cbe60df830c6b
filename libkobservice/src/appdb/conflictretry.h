// Running the transaction of a changing operation again after a conflict.
//
// Serializable transactions of concurrent callers fail for nothing but their
// overlap: PostgreSQL's serialization failures, MySQL's deadlocks. The
// service runs such work again itself, so that a client sees only real
// refusals. An attempt is one transaction (with the reads whose answers it
// acts on) on one lease; it is run again when it failed while the lease's
// connection counted a conflict (ApplicationDatabaseTemplate::ConflictCount),
// after a short random pause, at most kConflictAttempts times in all.
// Whatever else fails, and the last attempt, reach the caller as they are.
//
// A refusal made during an attempt that may still run again does not log
// itself when made (applicationdb::DeferredRefusalLog); the one that reaches
// the caller is logged then, as it would have been.
//
// Used on the thread that runs the operation; holds no lock.
#ifndef LIBKOBSERVICE_SRC_SUPPORT_CONFLICTRETRY_H_
#define LIBKOBSERVICE_SRC_SUPPORT_CONFLICTRETRY_H_

#include <optional>
#include <string>

#include <log4cxx/logger.h>

#include "appdb/operationfailure.h"
#include "appdb/applicationdatabaseref.h"
#include "zuvi/exception.h"

// The attempts of one piece of work on one lease.
class ConflictRetry {
 public:
  // `what` names the work in the log line of a new attempt.
  ConflictRetry(ApplicationDatabaseRef& lease, const log4cxx::LoggerPtr& logger, std::wstring what);

  // Call as an attempt begins.
  void Begin();
  // Whether this attempt is the last one.
  bool Last() const { return attempt_ >= ApplicationDatabaseTemplate::kConflictAttempts; }
  // After the attempt failed: whether it failed for a conflict and may run
  // again (not the last one, on a lease that is not discarded).
  bool WorthAnother() const;
  // Before the next attempt, once the failed one's transaction has rolled
  // back: a DEBUG line and a short random pause.
  void Pause();

 private:
  ApplicationDatabaseRef& lease_;
  const log4cxx::LoggerPtr& logger_;
  const std::wstring what_;
  int attempt_ = 0;
  long conflicts_ = 0;  // the connection's count as the attempt began
};

// Runs attempt() (which makes its own TransactionGuard on `lease`) until it
// returns, or fails other than for a conflict, or has failed
// kConflictAttempts times; returns what it returned, or lets its last
// failure pass.
template <class Attempt>
auto RetryConflicts(ApplicationDatabaseRef& lease, const std::wstring& what, Attempt attempt)
    -> decltype(attempt()) {
  ConflictRetry retry(lease, applicationdb::Logger(), what);
  for (;;) {
    retry.Begin();
    std::optional<applicationdb::DeferredRefusalLog> deferred;
    if (!retry.Last()) deferred.emplace();
    try {
      return attempt();
    } catch (const ZUVI::UserException& e) {
      if (!retry.WorthAnother()) {
        // Logged now, as it would have been when made.
        if (deferred && deferred->Deferred())
          throw ZUVI::UserException(e.getErrorCode(), e.whatW(), true);
        throw;
      }
    } catch (...) {
      if (!retry.WorthAnother()) throw;
    }
    retry.Pause();
  }
}

#endif  // LIBKOBSERVICE_SRC_SUPPORT_CONFLICTRETRY_H_
