// Common::ReturnFreedMemory: hands back to the system the memory that the
// process has freed but its allocator keeps for reuse.
//
// The allocator keeps what a large message left (its text, its buffers,
// its parsed values) mapped, spread over its heaps, so the process would
// stay as large as its largest burst. Callers return it after they have
// let go of something large; the call walks the allocator's heaps and costs
// about a millisecond per hundred megabytes of heap.
#ifndef COMMON_FREEDMEMORY_H_
#define COMMON_FREEDMEMORY_H_

#include <cstddef>

namespace Common {

// Size from which a block let go is worth returning.
constexpr std::size_t kLargeBlock = 1 << 20;

void ReturnFreedMemory() noexcept;

}  // namespace Common

#endif  // COMMON_FREEDMEMORY_H_
