// Common::ReturnFreedMemory and Common::FreedMemory: handing back to the
// system the memory that the process has freed but its allocator keeps for
// reuse.
//
// The allocator keeps what large messages left (their texts, their buffers,
// their parsed values) mapped, spread over its heaps, so the process would
// stay as large as its largest burst. Handing it back walks the allocator's
// heaps, each under its lock, at a cost that grows with the heap (about a
// millisecond per hundred megabytes), and freeing a large message costs
// its thread time too. Neither belongs on a thread that serves connections.
//
// So code that lets something go says so (FreedMemory::note), and lets go
// of large things through FreedMemory::later: one process-wide thread, the
// returner ("Common.FreedMem", started on first need), frees what it is
// given and hands freed memory back once kEnough bytes have been let go
// since it last did, or a megabyte or more and then nothing for kInterval;
// at most once per kInterval and never trimming for more than a twentieth
// of its time, whatever the sizes let go; such a hand-back is followed by
// one more once nothing has been let go for kInterval, for what went just
// after it uncounted. The pages of the mapped blocks kept for reuse
// (Common::MappedBlocks) are handed back by the same thread on a schedule
// of their own, once unused for kInterval: a quarter of a gigabyte at a
// time, a tenth of a second apart, whatever the trims cost. After a burst,
// the process comes back near where it was about twice kInterval after its
// last packet went (a few tenths of a second more after gigabytes). Blocks
// that are reused at once (Common::LargeBlocks) stay with their keeper.
//
// From the first use of FreedMemory on, the process's allocator maps every
// block of kLargeBlock or more on its own (freeing one unmaps it), and each
// of its heaps keeps at most kLargeBlock free at its top: left to itself,
// the allocator raises both bounds to the largest block the process ever
// freed, after which large blocks come from its heaps and each heap keeps
// up to 64 MiB at its top, where no hand-back reaches.
//
// Thread-safe. A forked child starts a returner of its own when it needs one.
#ifndef COMMON_FREEDMEMORY_H_
#define COMMON_FREEDMEMORY_H_

#include <chrono>
#include <cstddef>
#include <functional>

namespace Common {

// Size from which a block let go is worth freeing off the caller's thread.
constexpr std::size_t kLargeBlock = 1 << 20;

// Hands freed memory back at once, on the calling thread, the pages of
// every mapped block kept too (for tests and quiet moments; the cost above
// is the caller's).
void ReturnFreedMemory() noexcept;

namespace FreedMemory {

// Bytes let go since the last hand-back that make the next one worthwhile.
constexpr std::size_t kEnough = 8 << 20;
// The shortest time between two hand-backs.
constexpr std::chrono::milliseconds kInterval{500};

// Counts `bytes` as let go by the caller. Cheap enough for every packet:
// a thread adds up its own bytes and tells the returner once they pass a
// quarter of a megabyte. Never throws.
void note(std::size_t bytes) noexcept;

// Runs `job`, which lets go of about `bytes` (a large packet's buffers, a
// text, a parsed tree: captured by the job and freed when it runs or is
// destroyed), on the returner's thread, and counts the bytes as let go.
// Runs the job at once on the calling thread instead when it cannot be
// queued (no memory or no thread). Jobs run one at a time, in order; what
// a job throws is dropped. The queue has no bound of its own: what waits
// in it was held by the caller until it was queued, and freeing is faster
// than filling. Never throws.
void later(std::size_t bytes, std::function<void()> job) noexcept;

// The bytes that the jobs queued with later and not run yet let go: memory
// still held that its owner no longer counts (a budget of memory lets
// others in only once it is gone). A use of FreedMemory like the others
// (the allocator's bounds are fixed from the first on); then an atomic
// read. Never throws.
std::size_t pending() noexcept;

// For tests: waits until every job queued before the call has run.
void drain();
// For tests: how many hand-backs the returner has made so far.
std::size_t returns() noexcept;

}  // namespace FreedMemory

}  // namespace Common

#endif  // COMMON_FREEDMEMORY_H_
