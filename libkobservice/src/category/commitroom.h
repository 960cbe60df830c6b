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
//  - A commit receiving its change sets is sure of room, from its first
//    change set on, for kSureChangeSets like it, and at most for the largest
//    commit there may be (`largest`: what MaxCommitBytes lets a commit
//    hold): within that its later change sets never wait, so that its
//    client, once let in, sends the rest at once. Beyond it, a change set
//    gets room while what the commits hold or are sure of stays within the
//    bound, and always for the oldest commit that holds room, so that some
//    commit always finishes. From its last change set on a commit counts
//    what it holds.
//  - Room a commit is sure of lapses once the commit makes no progress for
//    the room's lapse: no change set taken, and none of its client's large
//    calls on its way in (Share's `sending`: a push of 13.6 MB takes
//    seconds over a slow link, and may wait for room in the peer budget).
//    It then counts what it holds, and keeps it; its next change set takes
//    room as a commit that begins would (the oldest commit that holds room
//    always gets it), or waits in line for it. A client that pushes its
//    change sets one after the other keeps its room; one that pauses
//    between them (it waits for its user, or builds them slowly) keeps
//    what it sent, but not the room it would send next.
//  - A commit that begins gets room while what the commits hold or are sure
//    of stays within the bound with it (what it is then sure of, or just
//    its own change set when that is its last), or when no commit holds
//    any (a commit larger than the bound goes alone), and no older commit
//    that wants as much or less waits for room: first come, first served
//    among commits of a size, while a smaller commit (a client's ordinary
//    one beside the largest) goes by larger ones that wait, where it fits.
//  - The first commit in line waits in service, up to the room's wait
//    (within its caller's wait; a change set sent again after its client
//    was held back, at most until the hold ends: its caller began to wait
//    after the hold began, and a large one comes when it ends). The others
//    are refused at once: their clients wait outside the service, where
//    they hold no thread and no decoded change set. Each refused commit
//    keeps its place in line and its client is held back (Share's `hold`:
//    its large calls wait in the dispatcher's queue) for the room's wait;
//    when room comes for the first in line it is let go, so that the
//    change set it sends again comes at once. A place is kept until the
//    hold ends and kKeepPlace after, as long as a client takes to send the
//    change set again; a client that left gives it up then.
//  - A refused commit keeps what it received, and the same change set may
//    be sent again.
//
// Whether room has lapsed is looked at under the room's lock whenever
// what commits claim is asked or changed (and every tenth of a second by a
// push waiting in service), so that the sum kept of the claims is always
// theirs at that moment.
//
// Thread-safe. Lock order: the room's mutex is taken alone (never while it is
// held is another lock taken: a Share's `hold` and `sending` take none); a
// Share's owner serialises its own calls.
#ifndef LIBKOBSERVICE_SRC_CATEGORY_COMMITROOM_H_
#define LIBKOBSERVICE_SRC_CATEGORY_COMMITROOM_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>

#include "support/kobconfig.h"

class CommitRoom {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;
  // How long a commit refused for room keeps its place among the waiting.
  static constexpr std::chrono::milliseconds kKeepPlace{3000};
  // How many change sets like its first a commit is sure of room for.
  static constexpr std::int64_t kSureChangeSets = 8;

  // `bound` bytes for all commits at once, `largest` the room of the
  // largest commit; a push waits at most `wait`; room a commit is sure of
  // lapses after `lapse` without progress; a commit refused keeps its place
  // for `keepPlace`. `now` tells the time (a push that waits looks at it
  // again every tenth of a second).
  CommitRoom(std::int64_t bound, std::int64_t largest, std::chrono::milliseconds wait,
             std::chrono::milliseconds lapse, std::chrono::milliseconds keepPlace = kKeepPlace,
             Now now = &Clock::now);
  CommitRoom(const CommitRoom&) = delete;
  CommitRoom& operator=(const CommitRoom&) = delete;

  // One commit's part of the room; gives back what it holds when destroyed.
  // Its owner calls Take and Give one at a time.
  class Share {
   public:
    // `hold(ms)` holds the commit's client back for ms, or lets it go (0);
    // `sending()` tells whether a large call of its client is on its way
    // in (none: never). Both are called under the room's lock and take no
    // lock themselves.
    explicit Share(std::shared_ptr<CommitRoom> room, std::function<void(int)> hold = {},
                   std::function<bool()> sending = {});
    ~Share();
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

    // Takes `bytes` more for a change set, `last` when it is the commit's
    // last, waiting as the rules above say: whether it got them (false:
    // nothing taken, its wait ran out or an older commit waits).
    bool Take(std::int64_t bytes, bool last);
    // Gives back `bytes` of what it holds.
    void Give(std::int64_t bytes);
    std::int64_t Held() const;
    // What it holds or is sure of now.
    std::int64_t Claimed() const;

   private:
    friend class CommitRoom;
    // Whether it waits for room, or keeps its place; under the room's mutex.
    bool Waits(Clock::time_point now) const;
    std::shared_ptr<CommitRoom> room_;
    const std::function<void(int)> hold_;
    const std::function<bool()> sending_;
    // Under the room's mutex:
    std::uint64_t order_ = 0;  // 0 until it first asks
    std::int64_t held_ = 0;
    // The room it is sure of, from its first change set taken until its
    // last, while it makes progress; 0 otherwise.
    std::int64_t sure_ = 0;
    Clock::time_point progress_;    // while sure_: its last progress
    std::int64_t wanted_ = 0;       // the claim it waits for, or was refused, more
    bool heldBack_ = false;         // its client is held back
    Clock::time_point heldUntil_;   // the hold's end since it was last held; epoch: none
    Clock::time_point wantsUntil_;  // while it waits, and kKeepPlace after
  };

  // The bound of a service configured so: as much as its peer memory budget
  // (PeerMemoryBudget MiB; 1 GiB by default). By default two commits as
  // large as MaxCommitBytes lets them be (384 MiB of room each) are written
  // at once, with a quarter of the bound left for smaller ones, and a third
  // waits: on a database server one writer leaves most of the machine idle,
  // waiting for the server's answers. The oldest commit may pass the bound
  // with what MaxCommitBytes lets it hold. The change sets waiting for room
  // are the budget's (only the first in line waits in service; the others'
  // wait in the dispatcher's queue as messages); so what peers make the
  // process hold and what it holds for their commits stay within twice the
  // budget by these reckonings, which count a change set at one and a half
  // times its measure and a call's decoded arguments at twice theirs.
  static std::int64_t BoundFor(const KOBConfig& config);

  std::int64_t Bound() const { return bound_; }
  std::chrono::milliseconds Wait() const { return wait_; }
  // What all commits hold now, and what they hold or are sure of (after
  // the lapses due).
  std::int64_t Held() const;
  std::int64_t Claimed();

 private:
  // Whether `share` may claim `growth` more now, beside `promised` more
  // promised to others; under mutex_.
  bool MayTake(const Share& share, std::int64_t growth, Clock::time_point now,
               std::int64_t promised = 0) const;
  // Whether `share` is the oldest of those that hold room; under mutex_.
  bool OldestHolder(const Share& share) const;
  // Whether a commit older than `share` waits for room (wanting no more
  // than `wantingAtMost`); under mutex_.
  bool OlderWaits(const Share& share, Clock::time_point now,
                  std::int64_t wantingAtMost = std::numeric_limits<std::int64_t>::max()) const;
  // Lets the clients held back go whose commits room has come for, in line
  // order; under mutex_.
  void LetNextGo(Clock::time_point now);
  // What `share` holds or is sure of; under mutex_.
  static std::int64_t ClaimOf(const Share& share);
  // What a commit whose change set takes `bytes` is sure of as it begins:
  // room for kSureChangeSets like it, at most the largest commit's.
  std::int64_t SureFor(std::int64_t bytes) const;
  // Ends the room the commits that made no progress for the lapse were
  // sure of, and lets those held back go whom that makes room for; under
  // mutex_.
  void Lapse(Clock::time_point now);

  const std::int64_t bound_;
  const std::int64_t largest_;
  const std::chrono::milliseconds wait_;
  const std::chrono::milliseconds lapse_;
  const std::chrono::milliseconds keepPlace_;
  const Now now_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::int64_t held_ = 0;                  // mutex_
  std::int64_t claimed_ = 0;               // mutex_: the shares' ClaimOf
  std::uint64_t nextOrder_ = 1;            // mutex_
  std::map<std::uint64_t, Share*> asked_;  // mutex_: shares that asked, oldest first
};

#endif  // LIBKOBSERVICE_SRC_CATEGORY_COMMITROOM_H_
