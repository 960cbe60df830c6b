// How work that lost to a concurrent transaction is run again: within a
// budget of time counted from its first attempt, after pauses that grow with
// every attempt and are drawn at random below their ceiling ("full
// jitter"), so that transactions that failed together spread out rather than
// meet again; and once it has lost kLossesBeforeTurn times, alone: its
// further attempts take the turn of the application database alone
// (ApplicationDatabaseTemplate::Turn), waiting for the writers before them
// and holding back those after them, so that an operation that keeps losing
// wins its next attempt rather than trying again at random until the time
// runs out. Those attempts begin without a pause: the lock orders them.
//
// Two budgets. kCallBudget (3 s) stays well below the 5 s a client waits by
// default for the answer of a call, so that the last attempt and the
// refusal, when one comes, still reach a client that waits that long: every
// wait of an attempt for a lock, its turn's included, ends with the budget
// (a wait that would last longer fails as a conflict, Deadline).
// kCommitBudget (60 s) is a commit's, whose outcome reaches its client by
// callback whenever it is known; a commit holds no turn, so that its waits
// hold back no call for longer than the call's own budget. While the
// database is healthy, work that goes alone wins within either; they bound
// what a database that keeps refusing, or a writer that holds what the work
// needs, costs. The ceiling of the pauses doubles from kFirstPause to
// kLongestPause (2 ms to 250 ms): an attempt's own transaction lasts a few
// milliseconds, and a pause longer than a few hundred only wastes the
// budget.
//
// One object serves one piece of work on one thread; it takes no locks.
#ifndef KOBDB_CONFLICTBACKOFF_H_
#define KOBDB_CONFLICTBACKOFF_H_

#include <chrono>

class ConflictBackoff {
 public:
  static constexpr std::chrono::milliseconds kCallBudget{3000};
  static constexpr std::chrono::milliseconds kCommitBudget{60000};
  static constexpr std::chrono::milliseconds kFirstPause{2};
  static constexpr std::chrono::milliseconds kLongestPause{250};
  static constexpr int kLossesBeforeTurn = 3;

  // The first attempt begins now. Work that `takesTurns` runs its attempts
  // after kLossesBeforeTurn losses alone (the caller takes the turn); other
  // work pauses before every attempt.
  explicit ConflictBackoff(std::chrono::milliseconds budget = kCallBudget,
                           bool takesTurns = false);

  // After an attempt lost to a conflict: whether another one may begin
  // within the budget; when it may, the pause before it has passed (none
  // when it goes Alone). False leaves the budget spent (Exhausted).
  bool PauseForAnother();

  // The attempts begun (from 1), and the time since the first began.
  int Attempts() const { return attempts_; }
  std::chrono::milliseconds Elapsed() const;
  // When the budget ends: no attempt's wait for a lock lasts beyond it
  // (ApplicationDatabaseTemplate::SetLockWaitDeadline).
  std::chrono::steady_clock::time_point Deadline() const { return start_ + budget_; }
  // Whether PauseForAnother refused another attempt.
  bool Exhausted() const { return exhausted_; }
  // Whether the attempt begun takes the turn alone: the work takes turns,
  // and kLossesBeforeTurn attempts before it lost.
  bool Alone() const { return takesTurns_ && attempts_ > kLossesBeforeTurn; }

  // The pause before attempt `attempts` + 1: a random time below
  // kFirstPause times 2 to the power `attempts` - 1, at most kLongestPause.
  static std::chrono::microseconds DrawPause(int attempts);

 private:
  const std::chrono::steady_clock::time_point start_;
  const std::chrono::milliseconds budget_;
  const bool takesTurns_;
  int attempts_ = 1;
  bool exhausted_ = false;
};

#endif  // KOBDB_CONFLICTBACKOFF_H_
