// ZUVI::MemoryBudget: what all the connections of a process hold for their
// peers, counted against one budget.
//
// Counted, in bytes (see "What is counted" below): the messages under way
// (what has arrived of them), the received calls in service, and the
// packets waiting to be written. Small messages, calls and replies are always taken
// (charge). A message is read beyond its first part (kFirstPart) only as
// far as room the budget lends it, a window at a time (reserve): each
// window half the room the message had (so the room grows by half from its
// first part), at least kFirstPart and at most kStep (a binary message's
// windows end where its body's blocks of kStep do: a block may hold pages
// another message left in it, and what is set aside covers them). Lent
// room is not counted: only what arrives into it is (fill), so what a
// message holds is what has arrived, never what it may grow to; but room
// lent and not filled yet is set aside for its message, and no window is
// lent beyond what the budget holds beside what is counted, lent and not
// freed yet. A peer that trickles thus holds what it sent and keeps at most a window, half its room, set
// aside; a message whose length alone is larger than the whole budget
// is refused.
//
// The waiting line. A window that does not fit waits, held, until what
// others let go lets it in, and only once what was let go is freed (the
// returner of Common::FreedMemory frees large texts and buffers off the
// network threads): what is let in never joins it. Windows are lent first
// come, first served, in the order their messages first asked, those of
// messages let in before those of messages not let in yet: a message that
// has begun to be let in is never held behind newer ones, and no message
// is begun while begun ones wait. A window waits only behind those that
// wait within a limit as large as its own or larger: not behind ones that
// wait for room a smaller limit bounds (another core of the process, with
// a smaller budget), which would hold up, say, a client core's reading of
// its answer until the serving side took it for a stalled reader. The
// messages waiting to be let in (holding only their first part) are
// bounded in number (a quarter of the budget in first parts, at least 16):
// beyond, a new one is not queued (kCrowded) and its connection closes, so
// the oldest waiting stay.
//
// Evictions. Room is made for the windows in line within their fair share
// (the budget divided among the messages let in and waiting), and when
// charges take the process over its budget, by evicting holders bound by
// that budget (their own limit no larger): first those
// whose peers have left what they hold unmoved the longest, as each holder
// judges (a message whose peer sent less than kLeastMove over
// kStallSpanMicros since its last move, or over kRestartMicros since its
// room was lent; replies that the peer has read none of over
// kStallSpanMicros); an evicted holder gives up its message under way
// (answered with an error when it is a call) or, when it holds replies,
// closes its connection; then, only when every message let in waits for
// more room (none can end to free any) or the process is over its budget,
// the messages let in that have waited kLeastStallMicros or more, the
// youngest first (but the first in line). Readers and senders that keep
// moving are never evicted. Each connection has the budget enforced on
// every pass of its reactor too (a look every 10 ms at most), so a need is
// met when nothing more is charged.
//
// What is counted, and nothing else. The budget bounds what peers make the
// process hold, counted where it is made: a message as its bytes arrive, a
// call's room before its method runs and as its arguments are decoded, an
// answer as it is queued, what is let go until it is freed, and the blocks
// kept for reuse (Common::MappedBlocks: pages that messages let go, kept
// for the next large bodies) as held for everything but a binary message's
// window, which reads into them. What the process holds besides (the
// memory an application keeps for its own data, its caches, its work in
// progress) is its own and bounded by its own bounds: it never holds a
// window back, keeps a call from its room or makes a holder evicted.
//
// Each holder (one per connection, its FlowControl) enters the budget when
// made and leaves it when its connection closes; what it still holds or
// was lent then is handed back by it as it goes. The limit is the holder's
// own (its core's configuration), compared with what the whole process
// holds.
//
// Calls in service. A received call keeps its message counted until its
// dispatch is done, and takes room for what it makes meanwhile (its
// decoded arguments and a copy of them, its answer being built: callRoom)
// before its method runs, and more as its arguments are decoded when they
// make more than their message's size (takeMore: a text takes four bytes
// a character); an answer still to write counts as a queued packet.
// Large calls wait for that room in the order they asked, ahead of the
// messages' steps (what they ask is claimed: no step is granted into it),
// and are refused when it can never fit, when they wait past their
// patience, or when they wait while no call in service holds room that it
// would give back. Peers that stall are evicted to make room for the first
// in line. Messages let in that wait for steps are not while calls hold
// room (those end on their own); but when the first in line waits while
// none does, its claim holds their steps back, so that none of them can
// end: once every message let in waits and no evicted holder is still
// letting go (none is left to be judged stalled first), the youngest make
// way for it as for a message's step, rather than the call being refused.
// Implemented in callroom.cpp.
//
// One per process (process()); tests make their own. Thread-safe: the
// total and the room lent are atomic; the holders, the waiting line and the
// evictions are guarded by the budget's lock, which is taken before a
// holder's own lock and is never held while a channel is woken.
#ifndef ZUVI_SRC_CONNECTION_MEMORYBUDGET_H_
#define ZUVI_SRC_CONNECTION_MEMORYBUDGET_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/conditionvariable.h"
#include "common/lock.h"
#include "common/smartptr.h"
#include "common/time.h"
#include "dispatch/packetqueue.h"
#include "ferrox2/channel.h"
#include "zuvi/export.h"

namespace ZUVI {

class ZUVI_EXPORT MemoryBudget {
 public:
  // What a message reads before it asks for room (a binary packet
  // announces its length in it): all that a message waiting to be let in
  // holds.
  static constexpr std::size_t kFirstPart = 64u << 10;
  // The most room lent to a message at a time beyond its first part.
  static constexpr std::size_t kStep = 1u << 20;
  // A message whose peer, once moving, sends less than kLeastMove over
  // this span has stalled, as have replies it reads none of: a peer that
  // keeps sending or reading moves far more in it, round trips of a far
  // network included; one that sends a byte now and then does not.
  static constexpr std::int64_t kStallSpanMicros = 1000000;
  // The span after a message's room is lent, or its reading resumes. A
  // peer held at a zero TCP window needs a round trip, and TCP's restart (a
  // window update, or a probe after a back-off when that is lost), to move
  // again: over a real network that may take a second or more.
  static constexpr std::int64_t kRestartMicros = 2000000;
  static constexpr std::size_t kLeastMove = 4u << 10;
  // A message let in that has waited this long for more room may make way
  // when none can end.
  static constexpr std::int64_t kLeastStallMicros = 100000;

  // One holder of bytes: the budget asks it, under the budget's lock, how
  // long it has stalled and what closing it would free, and tells it of
  // its eviction and of its granted room. Each answer returns the channel
  // to wake (may be null); the budget wakes it after its lock.
  class Holder {
   public:
    // From when the holder counts as stalled, by its own measure of its
    // peer (see the class comment), in Common::Time microseconds: it may
    // be evicted as stalled once that has come, the earliest first; 0
    // while it keeps nothing that waits on its peer (its message waits
    // for room).
    virtual std::int64_t stalledSince() const = 0;
    // The bytes its closing would free at once, the room lent to it
    // included.
    virtual std::size_t relief() const = 0;
    virtual Common::SmartPtr<net::IChannel> evict() = 0;
    // The room asked with reserve is lent: its message may read `bytes`
    // more, counted as they arrive (MemoryBudget::fill).
    virtual Common::SmartPtr<net::IChannel> grant(std::size_t bytes) = 0;
    // What a holder that leaves hands back for its message under way.
    struct Surrendered {
      std::size_t counted = 0;  // what arrived and was counted
      std::size_t lent = 0;     // room lent and not filled
    };
    // It leaves, or its message under way is given up: hands back (and
    // forgets) what it still has counted and was lent for that message;
    // an eviction of it is over.
    virtual Surrendered surrender() = 0;

   protected:
    ~Holder() = default;
  };

  // The answer to a reservation: granted at once, waiting (grant follows),
  // refused (the message is larger than the budget), or crowded out (too
  // many messages wait to be let in).
  enum class Reservation { kGranted, kWaiting, kRefused, kCrowded };

  // What a message asks of the budget.
  struct Ask {
    std::size_t held = 0;    // counted for it so far: what has arrived
    std::size_t bytes = 0;   // the window: lent once granted
    std::size_t whole = 0;   // all it will take when known (binary), else 0
    std::uint64_t order = 0; // when it first asked (ticket)
    bool admitted = false;   // it was granted room before
  };

  // The bytes of the blocks kept for reuse now (an atomic read).
  using Kept = std::function<std::size_t()>;

  // Without blocks kept for reuse (tests).
  MemoryBudget() = default;
  // With the blocks `kept` counts.
  explicit MemoryBudget(Kept kept);
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;
  ~MemoryBudget();

  // The process's budget, with the mapped blocks it keeps for reuse.
  static MemoryBudget& process();

  // `limit` is the holder's own (0: none): only a need under a limit at
  // least as large evicts it.
  void enter(Holder* holder, std::size_t limit);
  // Takes the holder out of the budget and of the waiting line, and
  // discharges what it surrenders; nothing is asked of it or granted to it
  // afterwards. What it holds besides it discharges itself.
  void leave(Holder* holder);

  // Counts `bytes` more, then enforces `limit`.
  void charge(std::size_t bytes, std::size_t limit);
  // While the process holds more than `limit` (0: none), or the first step
  // in line does not fit, evicts holders as the class comment says, until
  // what they would free makes room. Costs a read of a flag while neither
  // is the case; a look that finds nobody to evict is not repeated for 10
  // ms.
  void enforce(std::size_t limit);
  // Counts `bytes` less; windows waiting are lent as far as they fit.
  void discharge(std::size_t bytes);
  // `arrived` more bytes of a message are counted, `filled` of them in
  // room lent to it; then enforces `limit` as charge does.
  void fill(std::size_t arrived, std::size_t filled, std::size_t limit);
  // `holder`'s message asks for a window of room: lent at once when it
  // fits within `limit` and no window waits in line, refused when the
  // message would not fit even with nothing else held, crowded out when
  // too many messages wait to be let in, otherwise waiting: grant is
  // called once it fits.
  Reservation reserve(Holder* holder, const Ask& ask, std::size_t limit);
  // `holder`'s message under way is given up: it leaves the waiting line
  // and hands back what it counted and was lent (surrender), as in leave,
  // while the holder stays; an eviction of it is over.
  void withdraw(Holder* holder);
  // `holder`'s message that was lent room has ended (or gone), leaving
  // `unfilled` bytes of it: it no longer shares the budget, and that room
  // goes to the windows waiting.
  void settle(Holder* holder, std::size_t unfilled);
  // The order of a message that asks for the first time.
  std::uint64_t ticket() { return tickets.fetch_add(1) + 1; }

  // What a call in service takes beside its message of `message` bytes,
  // before its method runs: room for its decoded arguments and a copy of
  // them that its method makes (argumentRoom), reckoned at its message's
  // size, and for its answer being built, as large again. Measured with a
  // call that echoes a large text: at the call's height the process had
  // grown by three times its message in the binary encoding and four times
  // in JSON, the message (already counted) included. What the arguments
  // make decoded beyond their message's size (a text takes four bytes a
  // character) is taken as they are decoded (takeMore, ArgumentRoom).
  static constexpr std::size_t kCallRoomPerByte = 3;
  static constexpr std::size_t callRoom(std::size_t message) { return kCallRoomPerByte * message; }
  static constexpr std::size_t argumentRoom(std::size_t decoded) { return 2 * decoded; }
  // A call smaller than a large one (kLargeCall) takes its room at once
  // (charge) and never waits: it may run on any thread of its pool, which
  // must not wait for room while small calls of others queue for them.
  static constexpr std::size_t kSmallCallRoom = kCallRoomPerByte * kLargeCall;
  // The answer to a call's asking for room: taken (counted), or refused
  // because it would not fit even with nothing else held, or because no
  // room came in time.
  enum class CallRoom { kTaken, kTooLarge, kNoRoom };
  // A call whose message counts `message` bytes asks for `bytes` more,
  // under `limit` (0: none), waiting at most `patienceMs` (0 or less: only
  // while room is being given back) on the calling thread; `first`: in line
  // ahead of the calls that wait without it (behind those in service and
  // the others with it). What it took it gives back with releaseCall.
  CallRoom takeCall(std::size_t message, std::size_t bytes, std::size_t limit, int patienceMs,
                    bool first = false);
  // A call in service that holds `holds` bytes (its message included) asks
  // for `bytes` more for what its arguments make: at once when it is not
  // `large` (it never waits, as its room did not), else in line ahead of
  // the calls that wait for their first room, as takeCall waits. A call
  // that waits for more while every call holding room does too is refused
  // once its patience or the idle wait is over (none gives room back).
  CallRoom takeMore(std::size_t holds, std::size_t bytes, bool large, std::size_t limit,
                    int patienceMs);
  // Gives back what a call took with takeCall and takeMore, `large` when it
  // waited for it.
  void releaseCall(std::size_t bytes, bool large);

  // What the process holds now by the counts: what has arrived, not room
  // lent.
  std::size_t held() const { return total.load(std::memory_order_relaxed); }
  // Whether the process holds more than `limit` (0: none) by the count:
  // what has arrived, and what is let go but not freed yet.
  bool beyondLimit(std::size_t limit) const {
    if (limit == 0) return false;
    return total.load(std::memory_order_relaxed) + unfreedBytes() > limit;
  }
  // The room lent to messages and not filled yet.
  std::size_t lentRoom() const { return lent.load(std::memory_order_relaxed); }
  // The steps waiting now.
  std::size_t waitingSteps() const { return waitingCount.load(); }
  // The room the calls waiting for it ask for now.
  std::size_t claimedByCalls() const { return claimed.load(); }

 private:
  struct Waiting {
    Holder* holder;
    Ask ask;
    std::size_t limit;
    std::int64_t since;  // when it began to wait
  };
  using Wakes = std::vector<Common::SmartPtr<net::IChannel>>;

  // What is let go and not freed yet (Common::FreedMemory).
  static std::size_t unfreedBytes();
  // What the process holds by the count: what has arrived, what is let go
  // but not freed yet, and the blocks kept for reuse, left out for a binary
  // message's window (`intoBlocks`).
  std::size_t holding(bool intoBlocks) const;

  // Lock held.
  // The budget divided among the messages let in and those waiting to be.
  std::size_t fairShare(std::size_t limit) const;
  // The room the messages in line within their share ask for, at most
  // `limit`: room is made for all of them at once.
  std::size_t wanted(std::size_t limit) const;
  // Whether `bytes` more room may be lent within `limit` to `ask`'s
  // message.
  bool roomFor(std::size_t bytes, std::size_t limit, const Ask& ask) const;
  // Whether a window waits within `limit` or a larger one: a new one waits
  // behind it.
  bool waitsWithin(std::size_t limit) const;
  // Lends the first window in line, and those after it, as far as they fit.
  void grantWaiting(Wakes& wakes);
  // Whether `extra` more fits within `limit`, with what evicted holders are
  // still to let go.
  bool fits(std::size_t limit, std::size_t extra) const;
  // Whether every message let in waits for more room: none can end, nor
  // stall, to make room.
  bool everyLetInWaits() const;
  // Evicts until `extra` more fits within `limit`, for `first` (null: the
  // process is over its limit, or a call waits), which may go from the line
  // meanwhile: holders whose peers each holder judges stalled, then (see
  // the class comment) messages let in that wait.
  void makeRoom(std::size_t limit, std::size_t extra, const Waiting* first, Wakes& wakes);
  // Evicts the holders whose peers each holder judges stalled, the longest
  // stalled first, until `extra` more fits within `limit`.
  void evictStalled(std::size_t limit, std::size_t extra, Common::Time now, Wakes& wakes);
  // Evicts the messages let in that have waited for room kLeastStallMicros
  // or more and are bound by `limit` (their own no larger), the youngest
  // first and `spared` never, until `extra` more fits within `limit`: what
  // they were lent and what arrived goes back, and each is given up.
  void displaceWaiting(std::size_t limit, std::size_t extra, const Holder* spared,
                       Common::Time now, Wakes& wakes);
  // Waits in the calls' line for `bytes` within `limit`: a call that asks
  // for its room (`first`: ahead of those that ask without it), or one
  // `inService` that asks for more.
  CallRoom awaitCallRoom(std::size_t bytes, std::size_t limit, int patienceMs, bool inService,
                         bool first = false);
  // The calls in service asking for more, at the head of the line; callLock.
  std::size_t inServiceAsking() const;
  // Makes room for the call first in line, of `bytes` within `limit` (no
  // lock held): evicts the holders whose peers stall; and when none is left
  // to judge (every message let in waits for more room, none is letting its
  // room go) while no call in service holds room (`callsGiveBack` false),
  // the messages let in that wait, the youngest first, as for a message's
  // step. True while evicted holders have not let their room go yet.
  bool makeRoomForCall(std::size_t bytes, std::size_t limit, bool callsGiveBack);
  void evictOne(Holder* holder, std::size_t relief, Wakes& wakes);
  // Takes the holder's message out of the line and what it surrenders out
  // of the counts.
  void takeBack(Holder* holder, Wakes& wakes);
  void dropWaiting(std::deque<Waiting>::iterator entry);
  static void wake(Wakes& wakes);

  // The blocks kept for reuse (none when empty).
  const Kept kept;

  // Apart: `total` changes with every call, `over` seldom, and every
  // connection reads `over` on every pass of its reactor.
  alignas(64) std::atomic<std::size_t> total{0};
  std::atomic<std::size_t> lent{0};  // room lent to messages, not filled yet
  alignas(64) std::atomic<bool> over{false};  // over a limit, or a step waits
  std::atomic<std::size_t> waitingCount{0};
  std::atomic<std::uint64_t> tickets{0};
  // Until when enforce looks no more: one look at a time, each kQuietMicros
  // apart.
  std::atomic<std::int64_t> quietUntil{0};
  // Room asked by the calls waiting for it: steps are granted only beside
  // it.
  std::atomic<std::size_t> claimed{0};
  // The large calls that hold room or wait for it.
  std::atomic<std::size_t> callsWithRoom{0};
  // The calls in service: their own lock (never held with the budget's),
  // the line of those waiting for room, by ticket, how many large ones hold
  // room, and how often room was given back (or a waiting call refused).
  Common::Lock callLock;
  Common::ConditionVariable callRoomFreed{callLock};
  // By ticket; a call in service asking for more by its negated ticket,
  // ahead of the others, then the calls that go first (firstsWaiting of
  // them), then the rest.
  std::deque<std::int64_t> callLine;   // callLock
  std::size_t firstsWaiting = 0;       // callLock
  std::uint64_t callTickets = 0;       // callLock
  std::size_t callsHolding = 0;        // callLock
  std::size_t holdersAsking = 0;       // callLock: of them, those waiting for more
  std::uint64_t callReleases = 0;      // callLock

  Common::Lock lock;
  std::unordered_map<Holder*, std::size_t> holders;  // lock: with their limits
  std::deque<Waiting> waiting;          // lock: in the order lent (see the class comment)
  std::size_t waitingNew = 0;           // lock: entries of messages not let in yet
  std::map<std::size_t, std::size_t> waitingLimits;  // lock: entries by their limits
  // The holders whose message under way was granted room.
  std::unordered_set<Holder*> admitted;  // lock
  // The evicted holders that have not left yet, with what each was to
  // free, and the sum of that.
  std::unordered_map<Holder*, std::size_t> evicted;  // lock
  std::size_t relieving = 0;                         // lock
};

}  // namespace ZUVI

#endif  // ZUVI_SRC_CONNECTION_MEMORYBUDGET_H_
