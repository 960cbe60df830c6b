// BinaryEncoding::ByteBufferPool: the body buffers shared by all packets and
// receivers of one binary packet protocol.
//
// Buffers of the pool's size are reused: a packet takes them as its body
// grows and gives its whole list back on release, and the pool keeps up to
// a bounded number of them idle for the next packet (last in, first out),
// freeing the rest. A buffer smaller than the pool's size is made for the
// last part of a body whose length is known (a received packet, or an
// outgoing one left waiting in a connection's queue), so a small packet
// costs about its own size; such buffers are freed, never kept.
//
// A large body (kMappedBlock bytes or more) lives in mapped blocks of
// kMappedBlock bytes (takeMapped, from Common::MappedBlocks) instead: a
// mapped page takes memory only once written, and letting the body go
// gives every block back to that keeper with its pages, for the next large
// body, without the allocator's locks, without leaving its heaps to be
// trimmed and without unmapping; the keeper hands the pages back once the
// block has stayed unused. Thread-safe: its lock guards the free list and
// is held only while entries move; buffers are freed outside it.
#ifndef BINENC_BYTEBUFFERPOOL_H_
#define BINENC_BYTEBUFFERPOOL_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/freedmemory.h"
#include "common/lock.h"
#include "common/refcnt.h"
#include "zuvi/export.h"

namespace BinaryEncoding {

// One buffer of a packet: its bytes, how many of them count, how many were
// allocated (the pool's buffer size for a pooled buffer, the block's size
// for a mapped one; 0 for bytes the packet only borrows), and whether it is
// a mapped block (Common::MappedBlocks).
struct BufferEntry {
  unsigned char* data;
  std::int32_t length;
  std::int32_t capacity;
  bool mapped = false;
};

class ZUVI_EXPORT ByteBufferPool : public Common::IRefCnt {
 public:
  // The most bytes of idle buffers a pool keeps by default.
  static constexpr std::size_t kDefaultMaxIdleBytes = 4 << 20;
  // The size of the mapped blocks of a large body, and the body size from
  // which they are used.
  static constexpr std::size_t kMappedBlock = Common::kLargeBlock;

  // Throws ZUVI::InvalidUseException for a size below 1. The pool keeps at
  // most maxIdleBytes of idle buffers (at least one buffer).
  explicit ByteBufferPool(int bufferSize, std::size_t maxIdleBytes = kDefaultMaxIdleBytes);
  ByteBufferPool(const ByteBufferPool&) = delete;
  ByteBufferPool& operator=(const ByteBufferPool&) = delete;

  int bufferSize() const { return bufferSize_; }
  std::size_t maxIdle() const { return maxIdle_; }

  // A buffer of bufferSize() bytes with that length: the last free one, or a
  // new one when none is free.
  BufferEntry take();
  // A buffer for `size` more bytes: a pooled one when size reaches the
  // buffer size, else one of exactly `size` bytes (takeOwn).
  BufferEntry takeFor(std::size_t size);
  // A buffer of exactly `size` bytes (at least 1, less than 2 GiB), freed
  // when given back, never kept.
  static BufferEntry takeOwn(std::size_t size);
  // A mapped block of kMappedBlock bytes for `size` bytes (at most
  // kMappedBlock), with that length. Throws std::bad_alloc when the system
  // has no room.
  static BufferEntry takeMapped(std::size_t size);
  // Exchanges a pooled buffer of which only `entry.length` bytes count for
  // one of exactly that size holding the same bytes; other entries stay.
  void shrink(BufferEntry& entry);

  // Takes every entry of `entries` back (pooled ones kept while fewer than
  // maxIdle() are idle, mapped blocks given to their keeper, the rest
  // freed) and leaves `entries` empty. Never throws.
  void giveBack(std::vector<BufferEntry>& entries) noexcept;

  // The number of free buffers (a snapshot, for tests and statistics).
  std::size_t freeCount();
  // The bytes of the idle buffers that all pools of the process keep now
  // (an atomic read, for tests and statistics).
  static std::size_t idleBytes() noexcept;
  // The free list's last entry, null when empty (for tests).
  const unsigned char* lastFree();

 protected:
  ~ByteBufferPool() override;

 private:
  Common::Lock lock_;
  const int bufferSize_;
  const std::size_t maxIdle_;
  std::vector<BufferEntry> free_;
};

}  // namespace BinaryEncoding

#endif  // BINENC_BYTEBUFFERPOOL_H_
