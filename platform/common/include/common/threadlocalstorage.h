// One thread-local pointer slot per object.
//
// Each thread sees its own value; a thread that never called set reads null.
// The slot holds no ownership: whoever sets a pointer keeps the pointee alive
// while it is set and clears the slot (set(nullptr)) before destroying it.
// Typically one process-wide object made when the library is loaded.
#ifndef COMMON_THREADLOCALSTORAGE_H_
#define COMMON_THREADLOCALSTORAGE_H_

#include <pthread.h>

namespace Common {

class ThreadLocalStorage {
 public:
  ThreadLocalStorage();
  ~ThreadLocalStorage();
  ThreadLocalStorage(const ThreadLocalStorage&) = delete;
  ThreadLocalStorage& operator=(const ThreadLocalStorage&) = delete;

  // Stores `value` for the calling thread.
  void set(void* value);
  // The calling thread's value, null when it never set one.
  void* get() const;

 private:
  pthread_key_t key_;
};

}  // namespace Common

#endif  // COMMON_THREADLOCALSTORAGE_H_
