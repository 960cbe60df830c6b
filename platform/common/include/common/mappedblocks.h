// Common::MappedBlocks: blocks of kLargeBlock bytes mapped from the system
// and kept for reuse: a block given back stays as it is for a while, for
// the next large message, and its pages are handed back to the system by
// the returner of FreedMemory once it has not been reused for kInterval.
//
// Mapping and unmapping take the process's address-space lock for writing,
// and a page written for the first time in a mapping just made takes it
// for reading; a thread that unmaps is often preempted while it holds it.
// And a page handed back costs a flush of every processor's address cache,
// and a fault, a fresh page and its clearing when it is written again.
// When many peers that held large messages leave together and the
// messages that waited for their memory are read at once, a network
// thread that reads into blocks mapped one by one, while the returner
// unmaps the blocks of those that left, waits in line for the lock and
// spends its time in page faults: a tenth of a second and more on a loaded
// machine, for every connection it serves. Blocks kept here are carved out
// of mappings of kChunkBlocks blocks made once and are never unmapped
// while kept; a block given back is taken again as it is (its pages still
// written: no fault, no flush) while it is fresh, and handed back
// (MADV_DONTNEED: its pages read as zeros again, and take memory and a
// fault each only once written) when it has stayed unused.
//
// What is kept: at most kWarmBlocks blocks with their pages (memory, each
// for about kInterval after its last use, a little longer after a burst
// of more than the returner hands back at once), and
// the addresses of at most kKeptBlocks blocks without (address space, not
// memory); a block given back beyond them has its pages handed back at
// once, or is unmapped.
//
// Process-wide and thread-safe: a lock guards the lists and is held only
// while addresses move; mapping and handing back run outside it. A forked
// child keeps the parent's blocks as they were at the fork.
#ifndef COMMON_MAPPEDBLOCKS_H_
#define COMMON_MAPPEDBLOCKS_H_

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "common/freedmemory.h"

namespace Common {

namespace MappedBlocks {

// The size of every block.
constexpr std::size_t kBlock = kLargeBlock;
// The blocks mapped at once when none is kept.
constexpr std::size_t kChunkBlocks = 64;
// The most blocks kept with their pages.
constexpr std::size_t kWarmBlocks = 1024;
// The most blocks whose addresses are kept without their pages.
constexpr std::size_t kKeptBlocks = 4096;

// A block of kBlock bytes of unspecified content: the one given back last
// if its pages are still kept, else one whose pages take no memory until
// written (kept, or of a chunk mapped now). Throws std::bad_alloc when the
// system has no room.
void* take();

// Takes back `block` (from take, or null), which must not be used
// afterwards. Its pages are kept for the next take until handBack; the
// caller has counted the block as let go (FreedMemory::later or note), so
// that the returner hands them back. Never throws.
void give(void* block) noexcept;

// The bytes of the blocks kept with their pages now (resident memory that
// no message holds, taken again by the next large bodies): an atomic read.
std::size_t warmBytes() noexcept;

// Hands back, on the calling thread, the pages of the blocks given back
// before `givenBefore` and not taken since, at most `most` of them (oldest
// first), and returns the number of blocks whose pages are still kept;
// when some are and `oldest` is not null, sets it to the time the oldest of
// them was given back. Called by the returner, and by ReturnFreedMemory
// for all. Never throws.
std::size_t handBack(std::chrono::steady_clock::time_point givenBefore,
                     std::size_t most = SIZE_MAX,
                     std::chrono::steady_clock::time_point* oldest = nullptr) noexcept;

}  // namespace MappedBlocks

}  // namespace Common

#endif  // COMMON_MAPPEDBLOCKS_H_
