// The commit threads of the process: one detached thread per finalised
// commit, counted while it runs so that the shut-down can wait for the
// commits under way before the core goes.
#ifndef LIBKOBSERVICE_SRC_CATEGORY_COMMITTHREADS_H_
#define LIBKOBSERVICE_SRC_CATEGORY_COMMITTHREADS_H_

#include <chrono>
#include <functional>

namespace committhreads {

// Runs `body` on a new detached thread, counted as running until `body` has
// returned and been destroyed (with everything it holds). Throws
// std::system_error when no thread can be started; then nothing is counted.
// `body` must not throw.
void Start(std::function<void()> body);

// Waits at most `timeout` until no commit thread runs; whether none runs.
bool AwaitNone(std::chrono::milliseconds timeout);

// The number of commit threads running now.
int Running();

}  // namespace committhreads

#endif  // LIBKOBSERVICE_SRC_CATEGORY_COMMITTHREADS_H_
