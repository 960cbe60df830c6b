// Test support: a recursion without end, for tests of what a stack overflow
// leaves (crash reporting's line and dump).
#ifndef TESTING_STACKOVERFLOW_H_
#define TESTING_STACKOVERFLOW_H_

namespace kobtest {

// Calls itself with frames of 1 KiB until the calling thread's stack is
// used up; never returns.
int UseUpTheStack(int depth = 0);

}  // namespace kobtest

#endif  // TESTING_STACKOVERFLOW_H_
