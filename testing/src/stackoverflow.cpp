// A recursion without end (see stackoverflow.h).
#include "testing/stackoverflow.h"

namespace kobtest {

namespace {
// Never reached; read at each level, so that the recursion is not a loop.
volatile int stopAt = -1;
}  // namespace

int UseUpTheStack(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (depth == stopAt) return 0;
  return UseUpTheStack(depth + 1) + frame[0];
}

}  // namespace kobtest
