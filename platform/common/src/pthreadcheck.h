// Internal: failure handling for pthread calls that can only fail through
// misuse. Continuing after such a failure would break mutual exclusion or
// lose wake-ups, so the process stops with a message.
#ifndef COMMON_SRC_PTHREADCHECK_H_
#define COMMON_SRC_PTHREADCHECK_H_

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Common {

inline void CheckPthread(int rc, const char* what) {
  if (rc != 0) {
    std::fprintf(stderr, "Common: %s failed: %s\n", what, std::strerror(rc));
    std::abort();
  }
}

}  // namespace Common

#endif  // COMMON_SRC_PTHREADCHECK_H_
