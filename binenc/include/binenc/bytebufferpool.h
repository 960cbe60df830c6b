// BinaryEncoding::ByteBufferPool: the fixed-size body buffers shared by all
// packets and receivers of one binary packet protocol.
//
// A packet takes buffers as its body grows and gives its whole list back on
// release; the pool keeps every buffer it ever handed out for reuse (last in,
// first out) and frees them only when it is destroyed. Thread-safe: its lock
// guards the free list and is held only while entries move.
#ifndef BINENC_BYTEBUFFERPOOL_H_
#define BINENC_BYTEBUFFERPOOL_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/lock.h"
#include "common/refcnt.h"
#include "zuvi/export.h"

namespace BinaryEncoding {

// One buffer of a packet: its bytes and how many of them count.
struct BufferEntry {
  unsigned char* data;
  std::int32_t length;
};

class ZUVI_EXPORT ByteBufferPool : public Common::IRefCnt {
 public:
  // Throws ZUVI::InvalidUseException for a size below 1.
  explicit ByteBufferPool(int bufferSize);
  ByteBufferPool(const ByteBufferPool&) = delete;
  ByteBufferPool& operator=(const ByteBufferPool&) = delete;

  int bufferSize() const { return bufferSize_; }

  // A buffer of bufferSize() bytes with that length: the last free one, or a
  // new one when none is free.
  BufferEntry take();

  // Takes every entry of `entries` back (lengths reset to bufferSize()) and
  // leaves `entries` empty. Never throws.
  void giveBack(std::vector<BufferEntry>& entries) noexcept;

  // The number of free buffers (a snapshot, for tests and statistics).
  std::size_t freeCount();
  // The free list's last entry, null when empty (for tests).
  const unsigned char* lastFree();

 protected:
  ~ByteBufferPool() override;

 private:
  Common::Lock lock_;
  const int bufferSize_;
  std::vector<BufferEntry> free_;
};

}  // namespace BinaryEncoding

#endif  // BINENC_BYTEBUFFERPOOL_H_
