// Common::PlatformThread over pthreads.
#include "common/platformthread.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <climits>

#include "common/unicode.h"

namespace Common {

// Heap record behind a PlatformThreadHandle: made by Create, deleted by a successful Join or by
// Detach.
struct PlatformThreadRecord {
  pthread_t thread;
};

PlatformThread::IDelegate::~IDelegate() = default;

namespace {

std::atomic<PlatformThread::StartHook> startHook{nullptr};

// Runs on the new thread: the start hook first, then the delegate's ThreadMain. Only the
// delegate's address is passed, so it must outlive the thread.
void* RunDelegate(void* delegate) {
  PlatformThread::RunStartHook();
  static_cast<PlatformThread::IDelegate*>(delegate)->ThreadMain();
  return nullptr;
}

}  // namespace

// The release store pairs with the acquire load in RunStartHook, so a thread that sees the hook
// also sees what was written before setting it.
void PlatformThread::SetStartHook(StartHook hook) {
  startHook.store(hook, std::memory_order_release);
}

void PlatformThread::RunStartHook() {
  if (StartHook hook = startHook.load(std::memory_order_acquire)) hook();
}

// The handle is nulled first, so every false return leaves it null. A nonzero stack below
// PTHREAD_STACK_MIN is raised to it; zero keeps the default.
bool PlatformThread::Create(std::size_t stack_size, IDelegate& delegate,
                            PlatformThreadHandle* handle) {
  *handle = nullptr;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  if (stack_size > 0) {
    if (stack_size < static_cast<std::size_t>(PTHREAD_STACK_MIN)) stack_size = PTHREAD_STACK_MIN;
    pthread_attr_setstacksize(&attr, stack_size);
  }
  auto* record = new PlatformThreadRecord;
  int rc = pthread_create(&record->thread, &attr, &RunDelegate, &delegate);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete record;
    return false;
  }
  *handle = record;
  return true;
}

bool PlatformThread::Join(PlatformThreadHandle handle) {
  if (handle == nullptr) return true;
  // A failed join keeps the record, so the handle stays usable.
  if (pthread_join(handle->thread, nullptr) != 0) return false;
  delete handle;
  return true;
}

void PlatformThread::Detach(PlatformThreadHandle handle) {
  if (handle == nullptr) return;
  pthread_detach(handle->thread);
  delete handle;
}

bool PlatformThread::IsCurrent(PlatformThreadHandle handle) {
  return handle != nullptr && pthread_equal(handle->thread, pthread_self()) != 0;
}

void PlatformThread::SetName(const std::string& name) {
  // An embedded NUL ends the name, since c_str() would stop there anyway.
  std::string cut = name.substr(0, name.find('\0'));
  cut.resize(Unicode::cutUtf8(cut, kMaxNameLength));  // no character split
  pthread_setname_np(pthread_self(), cut.c_str());
}

std::string PlatformThread::GetName() {
  // One byte over the limit and zeroed, so the name is always terminated.
  char buffer[kMaxNameLength + 1] = {};
  if (pthread_getname_np(pthread_self(), buffer, sizeof buffer) != 0) return std::string();
  return std::string(buffer);
}

void PlatformThread::Sleep(int64_t ms) {
  if (ms <= 0) {
    sched_yield();
    return;
  }
  struct timespec left;
  left.tv_sec = static_cast<time_t>(ms / 1000);
  left.tv_nsec = static_cast<long>(ms % 1000) * 1000000;
  // nanosleep writes the time still left into `left`, so after EINTR only the rest is slept; 1500
  // ms becomes 1 s plus 500000000 ns.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// The kernel's thread id, not the pthread_t.
int64_t PlatformThread::CurrentId() { return static_cast<int64_t>(gettid()); }

}  // namespace Common
