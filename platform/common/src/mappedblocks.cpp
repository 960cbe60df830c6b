// Common::MappedBlocks over mmap and madvise(MADV_DONTNEED): a list of the
// blocks given back with their pages, oldest first, and a list of the
// addresses of blocks without, filled a chunk at a time.
#include "common/mappedblocks.h"

#include <pthread.h>
#include <sys/mman.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <new>
#include <vector>

namespace Common {
namespace MappedBlocks {

namespace {

using Clock = std::chrono::steady_clock;

struct Warm {
  void* block;
  Clock::time_point given;
};

struct Store {
  std::mutex lock;
  std::deque<Warm> warm;     // lock: oldest first
  std::vector<void*> empty;  // lock: blocks whose pages were handed back
  // warm.size(), written under the lock and read without it.
  std::atomic<std::size_t> warmCount{0};
};

Store& store() {
  // Never destroyed: packets in static storage may give their blocks back
  // after every destructor at exit has run.
  static Store* instance = [] {
    Store* s = new Store;
    // A fork while another thread holds the lock would leave it held in
    // the child for good.
    ::pthread_atfork([] { store().lock.lock(); }, [] { store().lock.unlock(); },
                     [] { store().lock.unlock(); });
    return s;
  }();
  return *instance;
}

// Keeps the address of `block`, whose pages were handed back; unmaps it
// when there is no room.
void keepEmpty(void* block) noexcept {
  {
    Store& s = store();
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.empty.size() < kKeptBlocks) {
      try {
        s.empty.push_back(block);
        return;
      } catch (const std::bad_alloc&) {
        // No room to keep it: unmapped instead of lost.
      }
    }
  }
  ::munmap(block, kBlock);
}

}  // namespace

void* take() {
  {
    Store& s = store();
    std::lock_guard<std::mutex> guard(s.lock);
    if (!s.warm.empty()) {
      void* block = s.warm.back().block;
      s.warm.pop_back();
      s.warmCount.store(s.warm.size(), std::memory_order_relaxed);
      return block;
    }
    if (!s.empty.empty()) {
      void* block = s.empty.back();
      s.empty.pop_back();
      return block;
    }
  }
  // MAP_NORESERVE: the chunk's blocks are counted against the system's
  // memory as their pages are written, not as they are mapped.
  constexpr std::size_t kChunk = kBlock * kChunkBlocks;
  void* chunk = ::mmap(nullptr, kChunk, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (chunk == MAP_FAILED) throw std::bad_alloc();
  // Pages of their own: a huge page would take two blocks' memory at the
  // first byte written, and be split when one block's pages go back.
  ::madvise(chunk, kChunk, MADV_NOHUGEPAGE);
  auto* bytes = static_cast<unsigned char*>(chunk);
  {
    Store& s = store();
    std::lock_guard<std::mutex> guard(s.lock);
    try {
      s.empty.reserve(s.empty.size() + kChunkBlocks - 1);
      // The next taken is the one after the first: in address order.
      for (std::size_t i = kChunkBlocks - 1; i >= 1; --i) s.empty.push_back(bytes + i * kBlock);
      return chunk;
    } catch (const std::bad_alloc&) {
      // No room to list them: the rest of the chunk goes back below.
    }
  }
  ::munmap(bytes + kBlock, kChunk - kBlock);
  return chunk;
}

void give(void* block) noexcept {
  if (block == nullptr) return;
  {
    Store& s = store();
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.warm.size() < kWarmBlocks) {
      try {
        s.warm.push_back(Warm{block, Clock::now()});
        s.warmCount.store(s.warm.size(), std::memory_order_relaxed);
        return;
      } catch (const std::bad_alloc&) {
        // No room to keep it with its pages: handed back below.
      }
    }
  }
  ::madvise(block, kBlock, MADV_DONTNEED);
  keepEmpty(block);
}

std::size_t warmBytes() noexcept {
  return store().warmCount.load(std::memory_order_relaxed) * kBlock;
}

std::size_t handBack(Clock::time_point givenBefore, std::size_t most,
                     Clock::time_point* oldest) noexcept {
  Store& s = store();
  for (std::size_t done = 0;; ++done) {
    void* block = nullptr;
    {
      std::lock_guard<std::mutex> guard(s.lock);
      if (done == most || s.warm.empty() || s.warm.front().given >= givenBefore) {
        if (oldest != nullptr && !s.warm.empty()) *oldest = s.warm.front().given;
        return s.warm.size();
      }
      block = s.warm.front().block;
      s.warm.pop_front();
      s.warmCount.store(s.warm.size(), std::memory_order_relaxed);
    }
    ::madvise(block, kBlock, MADV_DONTNEED);
    keepEmpty(block);
  }
}

}  // namespace MappedBlocks
}  // namespace Common
