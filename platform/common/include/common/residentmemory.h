// Common::residentMemory: how much memory the process really holds, as the
// system counts it (its resident pages), for code that bounds what it
// lets in by what the process holds rather than by an estimate of it.
//
// Read from /proc/self/statm through a descriptor kept open: one pread,
// which the system answers from its counters, some microseconds whatever
// the process holds. Unlike the allocator's own statistics (mallinfo2),
// which walk every heap under its lock and count a block mapped on its own
// at its whole size however little of it is written, this counts pages
// written, the allocator's free memory not handed back yet and memory
// mapped outside the allocator included. Thread-safe; a forked child opens
// a descriptor of its own.
#ifndef COMMON_RESIDENTMEMORY_H_
#define COMMON_RESIDENTMEMORY_H_

#include <cstddef>

namespace Common {

// The process's resident memory in bytes; 0 when it cannot be read.
std::size_t residentMemory() noexcept;

}  // namespace Common

#endif  // COMMON_RESIDENTMEMORY_H_
