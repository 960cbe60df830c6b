// Common::ConditionVariable over a pthread condition on the monotonic clock.
#include "common/conditionvariable.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <time.h>

namespace Common {

namespace {

void Check(int rc, const char* what) {
  if (rc != 0) {
    std::fprintf(stderr, "Common::ConditionVariable: %s failed: %s\n", what, std::strerror(rc));
    std::abort();
  }
}

}  // namespace

ConditionVariable::ConditionVariable(Lock& lock) : lock_(lock) {
  pthread_condattr_t attr;
  Check(pthread_condattr_init(&attr), "pthread_condattr_init");
  Check(pthread_condattr_setclock(&attr, CLOCK_MONOTONIC), "pthread_condattr_setclock");
  Check(pthread_cond_init(&cond_, &attr), "pthread_cond_init");
  pthread_condattr_destroy(&attr);
}

ConditionVariable::~ConditionVariable() { pthread_cond_destroy(&cond_); }

void ConditionVariable::Wait() { Check(pthread_cond_wait(&cond_, &lock_.mutex_), "pthread_cond_wait"); }

bool ConditionVariable::WaitForTimeout(Time deadline) {
  int64_t micros = deadline.Microseconds();
  if (micros < 0) micros = 0;
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(micros / 1000000);
  ts.tv_nsec = static_cast<long>(micros % 1000000) * 1000;
  int rc = pthread_cond_timedwait(&cond_, &lock_.mutex_, &ts);
  if (rc == ETIMEDOUT) return true;
  Check(rc, "pthread_cond_timedwait");
  return false;
}

void ConditionVariable::Signal() { Check(pthread_cond_signal(&cond_), "pthread_cond_signal"); }

void ConditionVariable::Broadcast() { Check(pthread_cond_broadcast(&cond_), "pthread_cond_broadcast"); }

}  // namespace Common
