// Common::LargeBlocks: the freed large blocks and texts of one call, kept
// for the next call instead of going back to the system.
//
// A call that carries tens of kilobytes allocates and frees blocks of that
// size several times over (its texts on the way out and in, its parsed
// values). The C library returns such a block to the system as soon as it
// is freed at the top of a heap, and maps it in again on the next call:
// system calls, a page fault per page and, with many threads, a flush of
// every processor's address cache, each call. Blocks and texts from
// kSmallest bytes up to (not including) kLargeBlock are kept here instead,
// at most kIdleBytes of them in all and at most kIdleCount of each kind;
// what does not fit is freed at once. Anything larger is left to
// FreedMemory. Process-wide and thread-safe: a lock guards the lists
// and is held only while an entry moves.
#ifndef COMMON_LARGEBLOCKS_H_
#define COMMON_LARGEBLOCKS_H_

#include <cstddef>
#include <string>

#include "common/freedmemory.h"

namespace Common {

namespace LargeBlocks {

constexpr std::size_t kSmallest = 32 << 10;
constexpr std::size_t kIdleBytes = 8 << 20;
constexpr std::size_t kIdleCount = 32;

// True for the sizes of blocks and texts that are kept here.
constexpr bool keeps(std::size_t size) { return size >= kSmallest && size < kLargeBlock; }

// A block of at least `size` bytes that the caller gives back with give()
// (or frees with std::free): a kept one when one is large enough, else a
// new one from malloc. Throws std::bad_alloc when there is no memory.
void* take(std::size_t size);
// Keeps a block from take() or malloc (null is ignored) while there is
// room, else frees it. Never throws.
void give(void* block) noexcept;

// True when a kept text is there to take: a check without the lock, for
// callers that only want a text when one is kept.
bool hasText() noexcept;
// The kept text with the most room (empty, its buffer reserved), or an
// empty string when none is kept.
std::string takeText() noexcept;
// Keeps the buffer of `text` while there is room, else frees it; `text` is
// left empty, with no buffer of its own. Never throws.
void giveText(std::string& text) noexcept;

// What is kept now, for tests: the number of blocks and texts, and their
// bytes.
std::size_t idleCount() noexcept;
std::size_t idleBytes() noexcept;
// Frees everything kept.
void clear() noexcept;

}  // namespace LargeBlocks

}  // namespace Common

#endif  // COMMON_LARGEBLOCKS_H_
