// A condition variable bound to one Common::Lock.
//
// Every wait is called with the bound lock held; the lock is released while
// waiting and held again on return. Wake-ups may be spurious, so callers
// re-test their condition after every return. Deadlines are absolute values
// of the monotonic Common::Time clock.
#ifndef COMMON_CONDITIONVARIABLE_H_
#define COMMON_CONDITIONVARIABLE_H_

#include <pthread.h>

#include "common/lock.h"
#include "common/time.h"

namespace Common {

class ConditionVariable {
 public:
  // The lock must outlive the condition variable.
  explicit ConditionVariable(Lock& lock);
  ~ConditionVariable();
  ConditionVariable(const ConditionVariable&) = delete;
  ConditionVariable& operator=(const ConditionVariable&) = delete;

  // Waits until signalled (or spuriously woken).
  void Wait();
  // Waits until signalled or until `deadline` (Common::Time::Now scale) has
  // passed. Returns true when the deadline passed without a wake-up, false
  // when woken. A deadline already in the past returns true at once.
  bool WaitForTimeout(Time deadline);
  // Wakes one waiter.
  void Signal();
  // Wakes every waiter.
  void Broadcast();

 private:
  Lock& lock_;
  pthread_cond_t cond_;
};

}  // namespace Common

#endif  // COMMON_CONDITIONVARIABLE_H_
