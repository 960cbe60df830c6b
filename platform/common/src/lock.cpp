// Common::Lock over a pthread mutex.
#include "common/lock.h"

#include <cerrno>

#include "pthreadcheck.h"

namespace Common {

// A failed init aborts the process through CheckPthread, so a constructed Lock always holds an
// initialised default mutex.
Lock::Lock() { CheckPthread(pthread_mutex_init(&mutex_, nullptr), "pthread_mutex_init"); }

Lock::~Lock() { pthread_mutex_destroy(&mutex_); }

void Lock::Acquire() { CheckPthread(pthread_mutex_lock(&mutex_), "pthread_mutex_lock"); }

// EBUSY, the mutex held elsewhere, is the one failure reported as false; any other nonzero code
// aborts, so true means this thread now holds it.
bool Lock::TryAcquire() {
  int rc = pthread_mutex_trylock(&mutex_);
  if (rc == EBUSY) return false;
  CheckPthread(rc, "pthread_mutex_trylock");
  return true;
}

void Lock::Release() { CheckPthread(pthread_mutex_unlock(&mutex_), "pthread_mutex_unlock"); }

}  // namespace Common
