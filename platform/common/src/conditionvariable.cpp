// Common::ConditionVariable over a pthread condition on the monotonic clock.
#include "common/conditionvariable.h"

#include <time.h>
#include <cerrno>

#include "pthreadcheck.h"

namespace Common {

// The condition measures timeouts on CLOCK_MONOTONIC, so the absolute deadline WaitForTimeout
// passes is not moved by changes to the wall clock.
ConditionVariable::ConditionVariable(Lock& lock) : lock_(lock) {
  pthread_condattr_t attr;
  CheckPthread(pthread_condattr_init(&attr), "pthread_condattr_init");
  CheckPthread(pthread_condattr_setclock(&attr, CLOCK_MONOTONIC), "pthread_condattr_setclock");
  CheckPthread(pthread_cond_init(&cond_, &attr), "pthread_cond_init");
  pthread_condattr_destroy(&attr);
}

ConditionVariable::~ConditionVariable() { pthread_cond_destroy(&cond_); }

// The caller must hold lock_; the wait releases it while blocked and takes it back before
// returning, and wakeups may be spurious, so callers recheck their condition.
void ConditionVariable::Wait() {
  CheckPthread(pthread_cond_wait(&cond_, &lock_.mutex_), "pthread_cond_wait");
}

// A deadline of 2500000 microseconds becomes 2 s and 500000000 ns; a negative one clamps to zero,
// already past, so the wait times out at once. True means the deadline passed, false a signal or
// spurious wakeup.
bool ConditionVariable::WaitForTimeout(Time deadline) {
  int64_t micros = deadline.Microseconds();
  if (micros < 0) micros = 0;
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(micros / 1000000);
  ts.tv_nsec = static_cast<long>(micros % 1000000) * 1000;
  int rc = pthread_cond_timedwait(&cond_, &lock_.mutex_, &ts);
  if (rc == ETIMEDOUT) return true;
  CheckPthread(rc, "pthread_cond_timedwait");
  return false;
}

void ConditionVariable::Signal() {
  CheckPthread(pthread_cond_signal(&cond_), "pthread_cond_signal");
}

void ConditionVariable::Broadcast() {
  CheckPthread(pthread_cond_broadcast(&cond_), "pthread_cond_broadcast");
}

}  // namespace Common
