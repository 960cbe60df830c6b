// Common::ReturnFreedMemory over glibc's malloc_trim and the mapped blocks'
// hand-back, and the returner: one thread that frees what it is given and
// hands freed memory back at a bounded rate.
#include "common/freedmemory.h"

#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

#include "common/mappedblocks.h"
#include "common/platformthread.h"

namespace Common {

void ReturnFreedMemory() noexcept {
  MappedBlocks::handBack(std::chrono::steady_clock::time_point::max());
  ::malloc_trim(0);
}

namespace FreedMemory {

namespace {

using Clock = std::chrono::steady_clock;

// What a thread adds up before it tells the returner.
constexpr std::size_t kFlush = 256 << 10;
// Less than kEnough let go is handed back once nothing more has been let
// go for kInterval, if it is at least this much.
constexpr std::size_t kWorthIt = kLargeBlock;
// A hand-back is followed by at least this many times its trim's duration.
constexpr int kRestPerCost = 20;
// The most mapped blocks whose pages one hand-back hands back, and the
// rest after it while more are due: a gigabyte goes in about a third of a
// second, so that the flushes of the processors' address caches and the
// freeing of the pages after a large burst are spread out instead of
// taking the process's share of the machine at once.
constexpr std::size_t kBlocksPerReturn = 256;
constexpr std::chrono::milliseconds kBlocksRest{100};

class Returner : public PlatformThread::IDelegate {
 public:
  // Adds `bytes` to what was let go; wakes the thread when that reaches
  // kWorthIt or kEnough.
  void letGo(std::size_t bytes) noexcept {
    const std::size_t before = letGo_.fetch_add(bytes, std::memory_order_relaxed);
    const std::size_t after = before + bytes;
    if ((before < kWorthIt && after >= kWorthIt) || (before < kEnough && after >= kEnough)) {
      std::lock_guard<std::mutex> guard(lock_);
      if (start()) wake_.notify_one();
    }
  }

  // Queues the job; false when it cannot be.
  bool queue(std::size_t bytes, std::function<void()>& job) noexcept {
    {
      // Counted with the job: it is popped with its count.
      std::lock_guard<std::mutex> guard(lock_);
      if (!start()) return false;
      try {
        jobs_.emplace_back(bytes, nullptr);  // before the job moves: a failure leaves it the caller's
      } catch (...) {
        return false;
      }
      jobs_.back().second.swap(job);
      ++queued_;
      pending_.fetch_add(bytes, std::memory_order_relaxed);
      wake_.notify_one();
    }
    letGo(bytes);
    return true;
  }

  void drain() {
    std::unique_lock<std::mutex> guard(lock_);
    const std::uint64_t ticket = queued_;
    ran_.wait(guard, [&] { return finished_ >= ticket; });
  }

  std::size_t returns() const noexcept { return returns_.load(std::memory_order_relaxed); }
  std::size_t pending() const noexcept { return pending_.load(std::memory_order_relaxed); }

  void ThreadMain() override {
    PlatformThread::SetName("Common.FreedMem");
    std::unique_lock<std::mutex> guard(lock_);
    Clock::time_point next = Clock::now();  // the earliest next hand-back
    // What had been let go when the count last moved, and since when.
    std::size_t seen = 0;
    Clock::time_point seenSince = next;
    // A hand-back of a burst is followed by one more once the process is
    // quiet: what goes just after the burst (the last pieces of connections
    // that closed with it) is seldom counted, and would wait for the next.
    bool followUp = false;
    // The mapped blocks kept with their pages are handed back on their own
    // schedule, once unused for kInterval: when the oldest is due (never:
    // none was kept when last looked; they are looked up after every wait
    // and every trim). Their hand-back holds no lock that another thread
    // waits for, so, unlike a trim, its pace does not follow its cost
    // (which a loaded machine stretches).
    Clock::time_point blocksDue = Clock::time_point::max();
    // Waits for a job, more let go, `until` or the blocks' turn.
    const auto waitUntil = [&](Clock::time_point until) {
      until = std::min(until, blocksDue);
      if (until == Clock::time_point::max()) {
        wake_.wait(guard);
      } else {
        wake_.wait_until(guard, until);
      }
      if (blocksDue == Clock::time_point::max()) blocksDue = Clock::now();
    };
    for (;;) {
      if (!jobs_.empty()) {
        std::function<void()> job = std::move(jobs_.front().second);
        const std::size_t bytes = jobs_.front().first;
        jobs_.pop_front();
        guard.unlock();
        try {
          job();
        } catch (...) {
          // Dropped: freeing has nobody to tell.
        }
        job = nullptr;  // what it captured is freed here, outside the lock
        pending_.fetch_sub(bytes, std::memory_order_relaxed);
        guard.lock();
        ++finished_;
        ran_.notify_all();
        continue;
      }
      const std::size_t let = letGo_.load(std::memory_order_relaxed);
      const Clock::time_point now = Clock::now();
      if (now >= blocksDue) {
        guard.unlock();
        Clock::time_point oldest;
        const std::size_t kept = MappedBlocks::handBack(now - kInterval, kBlocksPerReturn, &oldest);
        guard.lock();
        blocksDue = kept == 0 ? Clock::time_point::max()
                              : std::max(oldest + kInterval, Clock::now() + kBlocksRest);
        continue;
      }
      if (let < kWorthIt && !followUp) {
        waitUntil(Clock::time_point::max());
        continue;
      }
      if (now < next) {
        waitUntil(next);
        continue;
      }
      if (let < kEnough) {
        // Not enough yet: handed back once the process has gone quiet.
        if (let != seen) {
          seen = let;
          seenSince = now;
        }
        if (now < seenSince + kInterval) {
          waitUntil(seenSince + kInterval);
          continue;
        }
      }
      letGo_.exchange(0, std::memory_order_relaxed);  // what comes meanwhile counts for the next
      seen = 0;
      followUp = let >= kWorthIt;
      guard.unlock();
      const Clock::time_point begun = Clock::now();
      ::malloc_trim(0);
      const Clock::time_point ended = Clock::now();
      next = ended + std::max<Clock::duration>(kInterval, (ended - begun) * kRestPerCost);
      returns_.fetch_add(1, std::memory_order_relaxed);
      guard.lock();
      blocksDue = std::min(blocksDue, ended);
    }
  }

 private:
  // Starts the thread unless it runs; under lock_. False when it cannot.
  bool start() noexcept {
    if (running_) return true;
    PlatformThreadHandle handle = nullptr;
    if (!PlatformThread::Create(0, *this, &handle)) return false;
    PlatformThread::Detach(handle);
    running_ = true;
    return true;
  }

  std::mutex lock_;
  std::condition_variable wake_;          // jobs queued, or enough let go
  std::condition_variable ran_;           // a job has run
  // With the bytes each lets go.
  std::deque<std::pair<std::size_t, std::function<void()>>> jobs_;  // lock_
  std::uint64_t queued_ = 0;              // lock_: jobs ever queued
  std::uint64_t finished_ = 0;            // lock_: jobs ever run
  bool running_ = false;                  // lock_
  std::atomic<std::size_t> letGo_{0};
  std::atomic<std::size_t> returns_{0};
  std::atomic<std::size_t> pending_{0};  // the bytes of the jobs not run yet
};

// Never destroyed: its thread runs until the process ends. A forked child
// makes a new one at its first use (the parent's thread does not run there,
// and its lock may have been held at the fork); the old one is left as it
// is. The fork itself only forgets it: it allocates nothing, since another
// thread may have held a lock of the allocator at that moment (the C
// library's takes its own back in the child, the thread sanitizer's does
// not), and a child that execs allocates nothing before.
std::atomic<Returner*> instance{nullptr};

void forked() { instance.store(nullptr, std::memory_order_relaxed); }

Returner* returner() noexcept {
  static const bool made = [] {
    // Fixed where the allocator would move them (see the header): a trim
    // does not reach the top of a thread's heap.
    ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeBlock));
    ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kLargeBlock));
    ::pthread_atfork(nullptr, nullptr, &forked);
    return true;
  }();
  (void)made;
  Returner* current = instance.load(std::memory_order_acquire);
  if (current != nullptr) return current;
  Returner* fresh = new (std::nothrow) Returner;
  if (fresh == nullptr) return nullptr;
  if (instance.compare_exchange_strong(current, fresh, std::memory_order_acq_rel)) return fresh;
  delete fresh;  // another thread's came first; its thread has not started
  return current;
}

// What this thread has let go and not yet told the returner.
thread_local std::size_t unreported = 0;

}  // namespace

void note(std::size_t bytes) noexcept {
  unreported += bytes;
  if (unreported < kFlush) return;
  const std::size_t bytesNow = std::exchange(unreported, 0);
  if (Returner* r = returner()) r->letGo(bytesNow);
}

void later(std::size_t bytes, std::function<void()> job) noexcept {
  Returner* r = returner();
  if (r != nullptr && r->queue(bytes, job)) return;
  try {
    if (job) job();
  } catch (...) {
  }
  job = nullptr;
  note(bytes);
}

void drain() {
  if (Returner* r = returner()) r->drain();
}

std::size_t returns() noexcept {
  Returner* r = returner();
  return r != nullptr ? r->returns() : 0;
}

std::size_t pending() noexcept {
  // A first use like any other: the allocator's bounds are fixed from here
  // on, before what the caller lets in is allocated.
  Returner* r = returner();
  return r != nullptr ? r->pending() : 0;
}

}  // namespace FreedMemory

}  // namespace Common
