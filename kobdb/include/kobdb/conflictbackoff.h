// How work that lost to a concurrent transaction is run again: within a
// budget of time counted from its first attempt, after pauses that grow with
// every attempt and are drawn at random below their ceiling ("full
// jitter"), so that transactions that failed together spread out rather than
// meet again, and a busy server is given time to move rather than a count of
// attempts that a burst of writers uses up at once.
//
// The budget (kBudget, 3 s) stays well below the 5 s a client waits by
// default for the answer of a call, so that the last attempt and the
// refusal, when one comes, still reach a client that waits that long. The
// ceiling of the pauses doubles from kFirstPause to kLongestPause (2 ms to
// 250 ms): an attempt's own transaction lasts a few milliseconds, and a
// pause longer than a few hundred only wastes the budget.
//
// One object serves one piece of work on one thread; it takes no locks.
#ifndef KOBDB_CONFLICTBACKOFF_H_
#define KOBDB_CONFLICTBACKOFF_H_

#include <chrono>

class ConflictBackoff {
 public:
  static constexpr std::chrono::milliseconds kBudget{3000};
  static constexpr std::chrono::milliseconds kFirstPause{2};
  static constexpr std::chrono::milliseconds kLongestPause{250};

  // The first attempt begins now.
  ConflictBackoff();

  // After an attempt lost to a conflict: whether another one may begin
  // within the budget; when it may, the pause before it has passed. False
  // leaves the budget spent (Exhausted).
  bool PauseForAnother();

  // The attempts begun (from 1), and the time since the first began.
  int Attempts() const { return attempts_; }
  std::chrono::milliseconds Elapsed() const;
  // Whether PauseForAnother refused another attempt.
  bool Exhausted() const { return exhausted_; }

  // The pause before attempt `attempts` + 1: a random time below
  // kFirstPause times 2 to the power `attempts` - 1, at most kLongestPause.
  static std::chrono::microseconds DrawPause(int attempts);

 private:
  const std::chrono::steady_clock::time_point start_;
  int attempts_ = 1;
  bool exhausted_ = false;
};

#endif  // KOBDB_CONFLICTBACKOFF_H_
