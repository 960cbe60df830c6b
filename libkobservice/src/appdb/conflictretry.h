// Running the transaction of a changing operation again after a conflict.
//
// Serializable transactions of concurrent callers fail for nothing but their
// overlap: PostgreSQL's serialization failures and deadlocks, MySQL's
// deadlocks and lock wait time-outs, SQLite's busy snapshots; the database's
// own error number says which (dbkit::ErrorKind). The service runs such
// work again itself, so that a client sees only real refusals. An attempt is
// one transaction (with the reads whose answers it acts on) on one lease; it
// is run again when it failed while the lease's connection counted a
// conflict (ApplicationDatabaseTemplate::ConflictCount), after a growing
// random pause, for as long as ConflictBackoff's budget of time lasts.
// Every transaction its attempts begin on the lease takes the turn of the
// application database: shared, and alone once the work has lost
// ConflictBackoff::kLossesBeforeTurn times, so that it then runs beside no
// other such writer; except a commit's, which takes none (see
// ApplicationDatabaseTemplate::Isolation). And every wait of those
// transactions for a lock, the turn's included, ends with the budget
// (ApplicationDatabaseTemplate::SetLockWaitDeadline): a writer that holds
// what the work needs, however long it writes, costs the work no more than
// its budget, and the wait that ran out is a conflict like any other.
// Whatever else fails reaches the caller as it is; so does the attempt that
// finds the budget spent, whose refusal then says that it lost to
// concurrent writers and may be tried again (GiveUpText).
//
// Log lines: DEBUG for every attempt run again and for work that succeeded
// after conflicts (naming the attempts and the time they took), one WARN
// for work refused because the budget was spent.
//
// A refusal made during an attempt that may still run again does not log
// itself when made (applicationdb::DeferredRefusalLog); the one that reaches
// the caller is logged then, as it would have been.
//
// Used on the thread that runs the operation; holds no lock.
#ifndef LIBKOBSERVICE_SRC_SUPPORT_CONFLICTRETRY_H_
#define LIBKOBSERVICE_SRC_SUPPORT_CONFLICTRETRY_H_

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <log4cxx/logger.h>

#include "appdb/applicationdatabaseref.h"
#include "appdb/operationfailure.h"
#include "kobdb/conflictbackoff.h"
#include "zuvi/exception.h"

// The attempts of one piece of work on one lease; the first begins when
// the object is made.
class ConflictRetry {
 public:
  // `what` names the work in the log lines, the texts a peer sent in it
  // made fit for one (Common::logText).
  // From now until the object goes, when what it had before comes back,
  // the lease's connection takes the shared turn (unless `takesTurns` is
  // false: a commit's transactions, which take none) and bounds its lock
  // waits by the end of the budget (or an earlier end it had).
  ConflictRetry(ApplicationDatabaseRef& lease, const log4cxx::LoggerPtr& logger, std::wstring what,
                std::chrono::milliseconds budget = ConflictBackoff::kCallBudget,
                bool takesTurns = true);
  ~ConflictRetry();
  ConflictRetry(const ConflictRetry&) = delete;
  ConflictRetry& operator=(const ConflictRetry&) = delete;

  // Call as an attempt begins.
  void Begin();
  // After the attempt failed: whether it failed for a conflict, on a lease
  // that is not discarded.
  bool Conflicted() const;
  // Once the failed attempt's transaction has rolled back: whether it
  // Conflicted and another attempt may begin within the budget; when it
  // may, the pause before it has passed. Call once per failure.
  bool Another();
  // After the attempt succeeded: notes the conflicts it took, if any.
  void Succeeded() const;
  // Whether Another refused for the budget spent.
  bool GaveUp() const { return backoff_.Exhausted(); }
  // What a refusal of work that GaveUp adds to its own words: that it lost
  // to concurrent writers at every attempt and may be tried again.
  std::wstring GiveUpText() const;

 private:
  ApplicationDatabaseRef& lease_;
  const std::shared_ptr<ApplicationDatabase> db_;
  const ApplicationDatabaseTemplate::Turn before_;
  const ApplicationDatabaseTemplate::Deadline deadlineBefore_;
  const log4cxx::LoggerPtr& logger_;
  const std::wstring what_;
  ConflictBackoff backoff_;
  long conflicts_ = 0;  // the connection's count as the attempt began
};

// Runs attempt() (which makes its own TransactionGuard on `lease`) until it
// returns, or fails other than for a conflict, or the budget is spent;
// returns what it returned, or lets its last failure pass. `takesTurns` as
// for ConflictRetry (false for work whose transactions take none).
template <class Attempt>
auto RetryConflicts(ApplicationDatabaseRef& lease, const std::wstring& what, Attempt attempt,
                    bool takesTurns = true) -> decltype(attempt()) {
  ConflictRetry retry(lease, applicationdb::Logger(), what, ConflictBackoff::kCallBudget,
                      takesTurns);
  for (;;) {
    retry.Begin();
    std::optional<applicationdb::DeferredRefusalLog> deferred;
    deferred.emplace();
    try {
      auto result = attempt();
      retry.Succeeded();
      return result;
    } catch (const ZUVI::UserException& e) {
      const bool unlogged = deferred->Deferred();
      deferred.reset();
      if (!retry.Another()) {
        if (retry.GaveUp())
          throw ZUVI::UserException(e.getErrorCode(),
                                    (std::wstring(e.whatW()) + retry.GiveUpText()).c_str(), false);
        // Logged now, as it would have been when made.
        if (unlogged) throw ZUVI::UserException(e.getErrorCode(), e.whatW(), true);
        throw;
      }
    } catch (...) {
      deferred.reset();
      if (!retry.Another()) throw;
    }
  }
}

#endif  // LIBKOBSERVICE_SRC_SUPPORT_CONFLICTRETRY_H_
