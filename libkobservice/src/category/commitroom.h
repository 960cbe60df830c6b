// CommitRoom: the memory that the commits in flight hold across the process,
// with a bound.
//
// A commit holds its change sets from its first push until it is written or
// dropped, and its commit thread builds more while it writes them. Each
// commit takes room for what it receives before it keeps it (Share::Take),
// and gives all of it back when it goes (the Share is destroyed with the
// commit: written, refused, replaced by a new prepare, or swept with its
// category connection).
//
// Who gets room, so that the commits admitted can always finish and a client
// that sends a refused change set again gets through in bounded time:
//  - The oldest commit (the first to ask among those that hold room or wait
//    for it) always gets what it asks: it never waits for younger ones, so
//    some commit always finishes, and each in turn becomes the oldest. The
//    bound may be passed by that one commit alone (at most MaxCommitBytes of
//    change sets): a commit larger than the bound goes through as it does
//    alone.
//  - Any other commit gets room while the commits hold no more than the bound
//    with it, and no older commit waits for room (first come, first served).
//    A commit whose wait ran out keeps its place for kKeepPlace, as long as
//    its client takes to send the change set again.
//  - Otherwise the asking push waits, up to the room's wait (within its
//    caller's wait), and is refused when no room came: the commit and what
//    it holds stay, and the same change set may be sent again.
//
// Thread-safe. Lock order: the room's mutex is taken alone (never while it is
// held is another lock taken); a Share's owner serialises its own calls.
#ifndef LIBKOBSERVICE_SRC_CATEGORY_COMMITROOM_H_
#define LIBKOBSERVICE_SRC_CATEGORY_COMMITROOM_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "support/kobconfig.h"

class CommitRoom {
 public:
  using Clock = std::chrono::steady_clock;
  // How long a commit refused for room keeps its place among the waiting.
  static constexpr std::chrono::milliseconds kKeepPlace{3000};

  // `bound` bytes for all commits at once; a push waits at most `wait`; a
  // commit refused keeps its place for `keepPlace`.
  CommitRoom(std::int64_t bound, std::chrono::milliseconds wait,
             std::chrono::milliseconds keepPlace = kKeepPlace);
  CommitRoom(const CommitRoom&) = delete;
  CommitRoom& operator=(const CommitRoom&) = delete;

  // One commit's part of the room; gives back what it holds when destroyed.
  // Its owner calls Take and Give one at a time.
  class Share {
   public:
    explicit Share(std::shared_ptr<CommitRoom> room);
    ~Share();
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

    // Takes `bytes` more, waiting as the rules above say: whether it got
    // them (false: the wait ran out, nothing taken).
    bool Take(std::int64_t bytes);
    // Gives back `bytes` of what it holds.
    void Give(std::int64_t bytes);
    std::int64_t Held() const;

   private:
    friend class CommitRoom;
    std::shared_ptr<CommitRoom> room_;
    // Under the room's mutex:
    std::uint64_t order_ = 0;  // 0 until it first asks
    std::int64_t held_ = 0;
    std::int64_t wanted_ = 0;       // what it waits for, or was refused
    Clock::time_point wantsUntil_;  // while it waits, and kKeepPlace after
  };

  // The bound of a service configured so: a quarter of its peer memory
  // budget (PeerMemoryBudget MiB; 256 MiB by default), to which the oldest
  // commit may add what MaxCommitBytes lets it hold. The change sets waiting
  // for room in service are the budget's; so what peers make the process
  // hold and what it holds for their commits stay within about twice the
  // budget together (1.25 GiB by default at most, and 768 MiB of it the
  // commits').
  static std::int64_t BoundFor(const KOBConfig& config);

  std::int64_t Bound() const { return bound_; }
  std::chrono::milliseconds Wait() const { return wait_; }
  // What all commits hold now.
  std::int64_t Held() const;

 private:
  // Whether `share` may take `bytes` now; under mutex_.
  bool MayTake(const Share& share, std::int64_t bytes, Clock::time_point now) const;

  const std::int64_t bound_;
  const std::chrono::milliseconds wait_;
  const std::chrono::milliseconds keepPlace_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::int64_t held_ = 0;                  // mutex_
  std::uint64_t nextOrder_ = 1;            // mutex_
  std::map<std::uint64_t, Share*> asked_;  // mutex_: shares that asked, oldest first
};

#endif  // LIBKOBSERVICE_SRC_CATEGORY_COMMITROOM_H_
