// Common::ThreadLocalStorage over a pthread key.
#include "common/threadlocalstorage.h"

#include <system_error>

namespace Common {

// No destructor is given to the key, so values still set when a thread exits are not released by
// it; failure throws system_error.
ThreadLocalStorage::ThreadLocalStorage() {
  int rc = pthread_key_create(&key_, nullptr);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_key_create");
}

ThreadLocalStorage::~ThreadLocalStorage() { pthread_key_delete(key_); }

void ThreadLocalStorage::set(void* value) {
  int rc = pthread_setspecific(key_, value);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_setspecific");
}

// Returns null on a thread that never called set.
void* ThreadLocalStorage::get() const { return pthread_getspecific(key_); }

}  // namespace Common
