// The count of running commit threads.
#include "category/committhreads.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "common/platformthread.h"

namespace committhreads {
namespace {

std::mutex mutex;
std::condition_variable ended;
int running = 0;  // mutex

}  // namespace

void Start(std::function<void()> body) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Counted before the thread exists, so AwaitNone cannot see zero between Start's return and
    // the thread's first step.
    ++running;
  }
  try {
    Common::PlatformThread::StartStd([work = std::move(body)]() mutable {
      work();
      // Destroys the body and its captures before the count drops, so a waiter released by
      // AwaitNone finds nothing the body held still alive.
      work = nullptr;
      std::lock_guard<std::mutex> lock(mutex);
      --running;
      ended.notify_all();
    }).detach();
  } catch (...) {
    // The thread never started: the count is undone and waiters are woken before the exception
    // goes on.
    std::lock_guard<std::mutex> lock(mutex);
    --running;
    ended.notify_all();
    throw;
  }
}

bool AwaitNone(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex);
  // The predicate absorbs spurious wake-ups. The result is false when the timeout passes with a
  // thread still counted.
  return ended.wait_for(lock, timeout, [] { return running == 0; });
}

int Running() {
  std::lock_guard<std::mutex> lock(mutex);
  return running;
}

}  // namespace committhreads
