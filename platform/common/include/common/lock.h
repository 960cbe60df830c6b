// A plain (non-recursive) mutual-exclusion lock and its scoped guard.
//
// Lock may serve as a base class (a counted lock shared by several owners
// derives from both IRefCnt and Lock). Acquiring a Lock twice on one thread
// deadlocks; hold it through ScopedLock wherever possible.
#ifndef COMMON_LOCK_H_
#define COMMON_LOCK_H_

#include <pthread.h>

namespace Common {

class ConditionVariable;

class Lock {
 public:
  Lock();
  virtual ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  // Blocks until the calling thread holds the lock.
  void Acquire();
  // Takes the lock when it is free; returns false without waiting otherwise.
  bool TryAcquire();
  // Gives the lock up; the calling thread must hold it.
  void Release();

 private:
  friend class ConditionVariable;
  pthread_mutex_t mutex_;
};

// Holds a Lock from construction to destruction.
class ScopedLock {
 public:
  explicit ScopedLock(Lock& lock) : lock_(lock) { lock_.Acquire(); }
  ~ScopedLock() { lock_.Release(); }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

 private:
  Lock& lock_;
};

// Releases a held Lock from construction to destruction (the reverse of
// ScopedLock), for calling out of a guarded region.
class ScopedUnlock {
 public:
  explicit ScopedUnlock(Lock& lock) : lock_(lock) { lock_.Release(); }
  ~ScopedUnlock() { lock_.Acquire(); }
  ScopedUnlock(const ScopedUnlock&) = delete;
  ScopedUnlock& operator=(const ScopedUnlock&) = delete;

 private:
  Lock& lock_;
};

}  // namespace Common

#endif  // COMMON_LOCK_H_
