// Threads: start a delegate on a new thread, join it, name and sleep.
//
// A thread started with Create must be joined exactly once with Join, or
// detached with Detach; either frees its handle. The delegate must outlive
// the thread. A thread cannot join itself: code that stops threads and may
// run on one of them asks IsCurrent first. An exception
// that escapes ThreadMain ends the process (as with std::thread), so thread
// bodies catch what they can handle.
//
// Every thread the program starts runs the start hook first: those started
// with Create, and std::threads started with StartStd (code that needs a
// std::thread to move, join or detach). A thread started otherwise misses
// what the hook equips it with (crash reporting's alternate signal stack).
#ifndef COMMON_PLATFORMTHREAD_H_
#define COMMON_PLATFORMTHREAD_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>

namespace Common {

// Opaque handle of a started thread; null when no thread is running.
struct PlatformThreadRecord;
typedef PlatformThreadRecord* PlatformThreadHandle;

class PlatformThread {
 public:
  // The longest thread name Linux keeps, in bytes.
  static constexpr std::size_t kMaxNameLength = 15;

  // A thread body.
  class IDelegate {
   public:
    virtual ~IDelegate();
    virtual void ThreadMain() = 0;
  };

  // Run first by every thread that Create or StartStd starts, on that
  // thread, before its body.
  typedef void (*StartHook)();

  // Sets the start hook (null: none). A library that equips every thread of
  // the process (crash reporting) sets it while it is loaded, before the
  // program starts threads; threads started earlier are not equipped.
  static void SetStartHook(StartHook hook);

  // Runs the start hook, when one is set, on the calling thread.
  static void RunStartHook();

  // Starts a std::thread that runs the start hook, then body(). Throws
  // std::system_error when no thread can be started, as std::thread does.
  template <class Body>
  static std::thread StartStd(Body body) {
    return std::thread([body = std::move(body)]() mutable {
      RunStartHook();
      body();
    });
  }

  // Starts a thread that runs the start hook, then delegate.ThreadMain().
  // stack_size 0 means the system default. On success stores the handle and returns true; on
  // failure sets *handle to null and returns false.
  static bool Create(std::size_t stack_size, IDelegate& delegate, PlatformThreadHandle* handle);

  // Waits until the thread has returned, frees the handle and returns true.
  // A null handle does nothing and returns true. Returns false without
  // waiting when the thread cannot be joined (the calling thread's own
  // handle); the handle then stays valid, to be detached.
  static bool Join(PlatformThreadHandle handle);
  // Lets the thread free its resources itself when it returns and frees the
  // handle; the thread runs on. A null handle does nothing.
  static void Detach(PlatformThreadHandle handle);
  // True when `handle` is the calling thread's own.
  static bool IsCurrent(PlatformThreadHandle handle);

  // Names the calling thread. Longer names are cut to kMaxNameLength bytes
  // (never inside a UTF-8 sequence), not refused.
  static void SetName(const std::string& name);
  // The calling thread's name as the system reports it.
  static std::string GetName();

  // Suspends the calling thread for at least `ms` milliseconds (0 yields).
  static void Sleep(int64_t ms);

  // The kernel id of the calling thread (for logs).
  static int64_t CurrentId();
};

}  // namespace Common

#endif  // COMMON_PLATFORMTHREAD_H_
