// BinaryEncoding::ByteBufferPool: the shared free list of body buffers.
#include "binenc/bytebufferpool.h"

#include <algorithm>
#include <atomic>
#include <new>

#include "common/mappedblocks.h"
#include "zuvi/exception.h"

namespace BinaryEncoding {

namespace {

// The bytes of every pool's free list; moved with its entries, under the
// pool's lock.
std::atomic<std::size_t> idleTotal{0};

}  // namespace

// maxIdle_ is the number of buffers the free list may hold: maxIdleBytes divided by the buffer
// size, at least 1. For example, 1 MiB with 4096-byte buffers gives 256. The bufferSize > 0 test
// keeps the division from running on zero before the body throws.
ByteBufferPool::ByteBufferPool(int bufferSize, std::size_t maxIdleBytes)
    : bufferSize_(bufferSize),
      maxIdle_(bufferSize > 0 ? std::max<std::size_t>(1, maxIdleBytes / bufferSize) : 1) {
  if (bufferSize < 1) {
    throw ZUVI::InvalidUseException("BinaryPacketBufferSize must be at least 1 byte", true);
  }
}

// Frees every idle buffer and takes their bytes off the shared total, so idleBytes no longer
// counts this pool.
ByteBufferPool::~ByteBufferPool() {
  Common::ScopedLock guard(lock_);
  for (BufferEntry& entry : free_) delete[] entry.data;
  idleTotal.fetch_sub(free_.size() * static_cast<std::size_t>(bufferSize_),
                      std::memory_order_relaxed);
  free_.clear();
}

// The most recently returned buffer is reused first. A new one is allocated only after the lock is
// released, so other threads are not held up by the allocation.
BufferEntry ByteBufferPool::take() {
  {
    Common::ScopedLock guard(lock_);
    if (!free_.empty()) {
      BufferEntry entry = free_.back();
      free_.pop_back();
      idleTotal.fetch_sub(static_cast<std::size_t>(bufferSize_), std::memory_order_relaxed);
      return entry;
    }
  }
  return BufferEntry{new unsigned char[bufferSize_], bufferSize_, bufferSize_};
}

// A request of the pool's size or more gets a pooled buffer. A smaller one gets a buffer of
// exactly that size. With 4096-byte buffers, a request for 100 bytes gets a 100-byte buffer, which
// giveBack later frees instead of keeping because its capacity differs.
BufferEntry ByteBufferPool::takeFor(std::size_t size) {
  if (size >= static_cast<std::size_t>(bufferSize_)) return take();
  return takeOwn(size);
}

BufferEntry ByteBufferPool::takeOwn(std::size_t size) {
  const auto length = static_cast<std::int32_t>(size);
  return BufferEntry{new unsigned char[size], length, length};
}

BufferEntry ByteBufferPool::takeMapped(std::size_t size) {
  const std::size_t length = std::min(size, kMappedBlock);
  return BufferEntry{static_cast<unsigned char*>(Common::MappedBlocks::take()),
                     static_cast<std::int32_t>(length), static_cast<std::int32_t>(kMappedBlock),
                     true};
}

// The exact-size copy is allocated before `entry` changes, so a failed allocation leaves the entry
// as it was. The pooled original then goes through giveBack.
void ByteBufferPool::shrink(BufferEntry& entry) {
  if (entry.mapped || entry.capacity != bufferSize_ || entry.length >= entry.capacity) return;
  BufferEntry exact{new unsigned char[entry.length], entry.length, entry.length};
  std::copy(entry.data, entry.data + entry.length, exact.data);
  std::vector<BufferEntry> pooled{entry};
  entry = exact;
  giveBack(pooled);
}

// Only unmapped buffers of the pool's size are kept, up to maxIdle_. A kept entry's data is set to
// null so the second loop skips it. All entries are cleared on return.
void ByteBufferPool::giveBack(std::vector<BufferEntry>& entries) noexcept {
  {
    Common::ScopedLock guard(lock_);
    for (BufferEntry& entry : entries) {
      if (entry.mapped || entry.capacity != bufferSize_ || free_.size() >= maxIdle_) continue;
      try {
        free_.push_back(BufferEntry{entry.data, bufferSize_, bufferSize_});
        entry.data = nullptr;  // kept
        idleTotal.fetch_add(static_cast<std::size_t>(bufferSize_), std::memory_order_relaxed);
      } catch (const std::bad_alloc&) {
        // No room to keep it: freed instead of lost.
      }
    }
  }
  // The rest is freed outside the lock: a large body takes a while.
  for (BufferEntry& entry : entries) {
    if (entry.data == nullptr) continue;
    if (entry.mapped) {
      Common::MappedBlocks::give(entry.data);
    } else {
      delete[] entry.data;
    }
  }
  entries.clear();
}

std::size_t ByteBufferPool::freeCount() {
  Common::ScopedLock guard(lock_);
  return free_.size();
}

std::size_t ByteBufferPool::idleBytes() noexcept {
  return idleTotal.load(std::memory_order_relaxed);
}

// This is the buffer the next take would hand out.
const unsigned char* ByteBufferPool::lastFree() {
  Common::ScopedLock guard(lock_);
  return free_.empty() ? nullptr : free_.back().data;
}

}  // namespace BinaryEncoding
