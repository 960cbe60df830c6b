// The pauses and the budget of work run again after a conflict.
#include "kobdb/conflictbackoff.h"

#include <algorithm>
#include <random>
#include <thread>

ConflictBackoff::ConflictBackoff(std::chrono::milliseconds budget, bool takesTurns)
    : start_(std::chrono::steady_clock::now()), budget_(budget), takesTurns_(takesTurns) {}

std::chrono::milliseconds ConflictBackoff::Elapsed() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start_);
}

std::chrono::microseconds ConflictBackoff::DrawPause(int attempts) {
  thread_local std::minstd_rand random{std::random_device{}()};
  const long first = std::chrono::microseconds(kFirstPause).count();
  const long longest = std::chrono::microseconds(kLongestPause).count();
  // Doubling stops once the ceiling is reached, long before it overflows.
  const int doublings = std::clamp(attempts - 1, 0, 16);
  const long ceiling = std::min(longest, first << doublings);
  return std::chrono::microseconds(std::uniform_int_distribution<long>(0, ceiling - 1)(random));
}

bool ConflictBackoff::PauseForAnother() {
  // The next attempt waits for its turn instead.
  const std::chrono::microseconds pause = takesTurns_ && attempts_ >= kLossesBeforeTurn
                                               ? std::chrono::microseconds(0)
                                               : DrawPause(attempts_);
  if (std::chrono::steady_clock::now() + pause - start_ >= budget_) {
    exhausted_ = true;
    return false;
  }
  std::this_thread::sleep_for(pause);
  ++attempts_;
  return true;
}
