// BinaryEncoding::ByteBufferPool: the shared free list of body buffers.
#include "binenc/bytebufferpool.h"

#include <new>

#include "zuvi/exception.h"

namespace BinaryEncoding {

ByteBufferPool::ByteBufferPool(int bufferSize) : bufferSize_(bufferSize) {
  // A size of 0 or less is refused, since every buffer must hold at least one byte.
  if (bufferSize < 1) {
    throw ZUVI::InvalidUseException("BinaryPacketBufferSize must be at least 1 byte", true);
  }
}

// Only buffers on the free list are deleted; those still held by packets are not in free_ and stay
// allocated.
ByteBufferPool::~ByteBufferPool() {
  Common::ScopedLock guard(lock_);
  for (BufferEntry& entry : free_) delete[] entry.data;
  free_.clear();
}

BufferEntry ByteBufferPool::take() {
  {
    Common::ScopedLock guard(lock_);
    // The lock covers only the free list, so the allocation below runs without it and other
    // threads never wait on it.
    if (!free_.empty()) {
      // Last in, first out: after giving back A and then B, the next take returns B.
      BufferEntry entry = free_.back();
      free_.pop_back();
      return entry;
    }
  }
  return BufferEntry{new unsigned char[bufferSize_], bufferSize_};
}

void ByteBufferPool::giveBack(std::vector<BufferEntry>& entries) noexcept {
  Common::ScopedLock guard(lock_);
  try {
    // Reserving first means the push_back loop cannot throw; if the reserve fails, the buffers are
    // deleted instead, and entries is still emptied.
    free_.reserve(free_.size() + entries.size());
  } catch (const std::bad_alloc&) {
    // No room to keep them: free them instead of losing them.
    for (BufferEntry& entry : entries) delete[] entry.data;
    entries.clear();
    return;
  }
  // Each length is reset to bufferSize_ because a packet may have used only part of its last
  // buffer.
  for (BufferEntry& entry : entries) free_.push_back(BufferEntry{entry.data, bufferSize_});
  entries.clear();
}

std::size_t ByteBufferPool::freeCount() {
  Common::ScopedLock guard(lock_);
  // The count can change as soon as the lock is released.
  return free_.size();
}

const unsigned char* ByteBufferPool::lastFree() {
  Common::ScopedLock guard(lock_);
  return free_.empty() ? nullptr : free_.back().data;
}

}  // namespace BinaryEncoding
