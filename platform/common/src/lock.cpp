// Common::Lock over a pthread mutex.
#include "common/lock.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Common {

namespace {

// A mutex operation can only fail through misuse (or resource exhaustion at
// initialisation); continuing would break mutual exclusion, so stop.
void Check(int rc, const char* what) {
  if (rc != 0) {
    std::fprintf(stderr, "Common::Lock: %s failed: %s\n", what, std::strerror(rc));
    std::abort();
  }
}

}  // namespace

Lock::Lock() { Check(pthread_mutex_init(&mutex_, nullptr), "pthread_mutex_init"); }

Lock::~Lock() { pthread_mutex_destroy(&mutex_); }

void Lock::Acquire() { Check(pthread_mutex_lock(&mutex_), "pthread_mutex_lock"); }

bool Lock::TryAcquire() {
  int rc = pthread_mutex_trylock(&mutex_);
  if (rc == EBUSY) return false;
  Check(rc, "pthread_mutex_trylock");
  return true;
}

void Lock::Release() { Check(pthread_mutex_unlock(&mutex_), "pthread_mutex_unlock"); }

}  // namespace Common
