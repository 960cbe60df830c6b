// ZUVI::Packet and ZUVI::PacketQueue: received packets on their way from a
// connection to the thread that dispatches them.
//
// A queue is a lock, a condition variable and, per dispatch context (one
// per connection), a lane of entries in arrival order; pop serves the lanes
// in turn, one entry each, so that one connection's backlog does not hold
// up another connection's packets. The order of one connection's packets is
// kept (the order in which they are taken: a pool's threads run them side by
// side), but for small entries behind a large call that waits (below).
// Entries move through the queue (it owns the packets of those it holds).
// pop blocks until an entry is there or the queue is terminated;
// termination wins over entries still queued, which are released with the
// queue.
//
// What relies on a connection's order: a peer that sends a one-way
// message goes on at once, and what it sends next may rely on the message
// being taken first (one that changes or ends an object, before the next
// call on it; one followed by a call whose answer closes the connection,
// whose calls not taken by then are dropped). A peer that sends a call
// (Invoke, InvokeByName) waits for its answer, so nothing it sends while
// the call is unanswered relies on it (a caller that gave up waiting knows
// no more of whether it was served), and what it sends once answered comes
// after the call was taken. Hence the rule: while a lane's next entry is a
// large call that waits (held back by its connection, or for the large
// share below), the entry behind it and the large calls that wait with it
// is taken as if it were next when it is small. So the small calls of a
// connection (a heartbeat, a read, a pull's next step, a small commit on
// another object) are served while its large call waits. Large entries
// never pass one another (they go from the front of their lane only), small
// entries never pass one another, and nothing passes a one-way entry
// (Notify, NotifyByName) nor an entry of no known type.
//
// A queue may give large entries (kLargeCall bytes or more) a share of its
// threads: while that many large entries taken from it are not finished, a lane
// whose next entry is large waits its turn (but for the small entries the rule
// above lets by) and the others are served, so that a few large calls cannot
// take every thread of a pool. A large entry whose connection puts its calls
// first goes as a small one does (and counts in the share while it runs): the
// application waits for it to finish work that the calls holding the share may
// wait for. Beyond the share, one at a time of each lane: a peer's many large
// calls take no more threads for being first. A lane whose next entry is large
// and held back by its connection is passed over (but for the small entries the
// rule above lets by) until the hold ends, or until its caller is to hear, when
// it is taken to be refused (heldBack); a held lane is looked at again every
// kHeldLookMicros, since a hold that ends early says so to no one.
// Whoever pops an entry calls finished with it once done. A large entry
// that has waited for the share until its caller is to hear (its credit's
// answerBy) is taken out of turn by any thread, marked overdue, to be
// refused rather than served: answering it costs the thread nothing.
// Logger "ZUVI.Core.PacketQueue".
#ifndef ZUVI_SRC_DISPATCH_PACKETQUEUE_H_
#define ZUVI_SRC_DISPATCH_PACKETQUEUE_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "common/conditionvariable.h"
#include "common/lock.h"
#include "common/refcnt.h"
#include "common/smartptr.h"
#include "core/argumentroom.h"
#include "core/packetfactory.h"
#include "zuvi/dispatchinfo.h"
#include "zuvi/export.h"
#include "zuvi/packet.h"

namespace ZUVI {

// What a received packet owes the connection that read it, from the
// moment it is handed to the dispatcher until its entry is done with (its
// last copy goes): the connection counts it against its bounds.
class ZUVI_EXPORT DispatchCredit : public virtual Common::IRefCnt, public ArgumentGrowth {
 public:
  // True once the connection has closed: a call not started yet is
  // dropped, since nobody would receive its answer.
  virtual bool abandoned() const = 0;
  // The dispatcher thread starts the call (once, on that thread).
  virtual void started() {}
  // Before a call's method runs, on the dispatcher thread: takes the room
  // the call needs in service from the process's memory budget, waiting
  // its turn, and keeps it until the credit goes. False when the call is
  // refused, with what to tell its caller in `refusal`.
  virtual bool reserve(std::string& /*refusal*/) { return true; }
  // While its arguments are decoded, on the dispatcher thread: they make
  // `decoded` bytes more (ArgumentRoom): takes room for them beyond what
  // reserve took, waiting as reserve does. False when the call is
  // refused, with what to tell its caller in `refusal`.
  bool grow(std::size_t /*decoded*/, std::string& /*refusal*/) override { return true; }
  // By when (Common::Time) the call is to be answered, served or refused,
  // so that its caller hears before it gives up; 0: no time.
  virtual std::int64_t answerBy() const { return 0; }
  // Its connection puts its calls first (IConnection::setCallsFirst): a
  // large one does not wait for the large share of threads.
  virtual bool first() const { return false; }
  // Until when (Common::Time) its connection holds its large calls back
  // (IConnection::holdLargeCalls); 0: not held.
  virtual std::int64_t heldUntil() const { return 0; }

 protected:
  ~DispatchCredit() override;
};

// The queued dispatch entry of one received packet, which owns the packet
// until whoever finishes the entry takes it. The packet is declared last so
// that an entry dropped whole releases it before its credit goes: the
// connection's bounds hear of a packet once its memory is let go.
struct ZUVI_EXPORT Packet {
  Common::SmartPtr<IDispatchContext> context;
  DispatchInfoHack header;                  // filled by the packet handler
  Common::SmartPtr<DispatchCredit> credit;  // null for packets not counted
  bool large = false;                       // of kLargeCall bytes or more
  bool overdue = false;  // large, taken past its answerBy beyond the share: to be refused
  bool heldBack = false;  // overdue while its connection held it back
  // Taken as first beyond the share: its lane's key (compared, never used).
  const void* firstBeyond = nullptr;
  PacketPtr packet;
};

// A received call of this size or more is large: it takes longer to read
// and answer than most, and may hold only a share of a pool's threads.
constexpr std::size_t kLargeCall = 1u << 20;
// How often a queue looks again at a lane whose connection holds it back.
constexpr std::int64_t kHeldLookMicros = 50 * 1000;

// True when the entry's connection has closed: its packet is then released
// (logged at DEBUG on "ZUVI.Core.PacketDispatcher") and must not be used.
ZUVI_EXPORT bool abandoned(Packet& entry);

class ZUVI_EXPORT PacketQueue {
 public:
  PacketQueue();
  // Releases the packets of entries still queued.
  ~PacketQueue();
  PacketQueue(const PacketQueue&) = delete;
  PacketQueue& operator=(const PacketQueue&) = delete;

  // At most `threads` large entries (0: any number) are out of the queue
  // and not finished at once. Set before the queue is used.
  void setLargeShare(std::size_t threads) { largeShare = threads; }

  // Moves the entry to the end of its context's lane (also after
  // termination).
  void push(Packet&& entry);
  // Moves the next entry out: the front of the lane whose turn it is,
  // passing over lanes whose next entry is large while the large share is
  // taken (or its connection holds it back), or the small entry the order
  // rule lets by it; false once terminated. With
  // `skipAbandoned`, entries whose connection has closed are dropped
  // instead (see abandoned), decided under the queue's lock as the entry is
  // taken: a call taken is one whose connection was open when it was taken,
  // so of one connection's calls, those taken before a later one was served
  // are never dropped. What was dropped is released before the caller
  // waits for more.
  bool pop(Packet& entry, bool skipAbandoned = false);
  // The popped entry is done with (its call has returned, or it was
  // dropped): a large one gives its place in the share back.
  void finished(const Packet& entry);
  // Wakes every waiter; pop returns false from now on.
  void terminate();
  // Entries queued (a snapshot).
  std::size_t size();

 private:
  using Lane = std::deque<Packet>;
  // A lane to serve, and the place in it of the entry to take.
  struct Turn {
    std::deque<const void*>::iterator lane;
    std::size_t at;
  };

  // The turn to serve: the first, or (while large entries are queued) the
  // first whose lane's next entry is small, or large and neither held back
  // nor waiting for the share (see firstsBeyond), or overdue at `now`
  // (at 0), or a waiting large call with a small entry behind it (at its
  // place); lane turns.end() for none, and then in `wake` the earliest time
  // a waiting large entry is overdue or a held lane is looked at again (0:
  // never). Lock held.
  Turn nextTurn(std::int64_t now, std::int64_t& wake);

  Common::Lock lock;
  Common::ConditionVariable condition;
  std::unordered_map<const void*, Lane> lanes;  // lock; only lanes that hold entries
  std::deque<const void*> turns;                // lock; each lane once, next first
  std::size_t count;                            // lock
  std::size_t largeQueued = 0;                  // lock
  std::size_t largeRunning = 0;                 // lock
  // lock: the lanes with a first entry out beyond the share (firstBeyond)
  std::unordered_set<const void*> firstsBeyond;
  std::size_t largeShare = 0;
  bool terminated;                              // lock
};

}  // namespace ZUVI

#endif  // ZUVI_SRC_DISPATCH_PACKETQUEUE_H_
