// ZUVI::FlowControl: the bounds of one connection against a peer that sends
// more than this side serves, never reads what this side answers, or begins
// a message and never ends it; and the connection's part in the process's
// memory budget (MemoryBudget).
//
// Counted per connection: the received packets handed to the packet
// dispatcher and not finished yet (each holds a DispatchCredit until its
// dispatch entry is done with; the dispatcher thread tells the credit when
// its call starts, and has it take the call's room in service from the
// budget, MemoryBudget::takeCall, and more as its arguments are decoded,
// MemoryBudget::takeMore, all given back with the credit; a call waits
// for its room until kAnswerWithinPercent of the invocation time-out after
// its message's first byte, at least kLeastWaitMs), the packets waiting in
// the connection's write queue, each by packets and by bytes, and the
// message under way. While calls in service or queued packets are at a
// bound, the connection holds its channel's reading (check answers kHeld,
// and the network module stops reading: the peer's sending stalls); it
// reads again once both have fallen to half their bounds. A packet larger
// than a bound is taken whole; the connection is held after it. The bytes
// in service leave the largest call of kLargeCall bytes or more out (it
// counts as a packet): a large call in service, waiting for a thread, for
// its room or for its connection's hold to end, or running, holds none of
// its peer's smaller calls up (the queue serves them past a large call that
// waits, PacketQueue); a second large call counts, so that a connection
// holds at most one such call beyond its bound.
//
// A held connection is closed by its owner (kExpired) once it has stalled
// for longer than its patience (the invocation time-out): stalled means that
// its replies wait without the peer reading any, or that its calls wait for
// pool threads that its own calls hold. A call still running never counts
// by itself: a peer whose calls are being served stalls nobody.
//
// The message under way is read in steps (allowance, then progress after
// each read): its first kFirstStep bytes freely, then only as far as the
// process's budget lends it room, a window at a time (each half the room
// so far, at least kFirstStep, at most MemoryBudget::kStep; with an
// announced length, up to the end of a block of MemoryBudget::kStep), each
// asked once more than the
// room so far (the windows lent and the first part) has come: a message
// whose peer stays still at the end of its room is stalled, not waiting.
// What arrives is counted as it comes, in the room lent or not; the room
// lent is not. While the process holds more than its budget, a message
// not read past kHeaderPart yet is read no further (one no longer still
// goes through whole) and waits there as one waiting for
// room does. Until a window is lent the connection is held (kHeld). A
// message whose announced length is larger than the whole budget is
// refused (kRefused), and one that would wait to be let in while too many
// others do is crowded out (kCrowded). A message must arrive within the
// deadline, counted while the connection reads it or it waits for room
// (kLate), not while the connection is held at its own bounds. A message
// whose deadline passes while it waits for room, or after it waited for
// some, is overdue (kOverdue): the budget kept it, not its peer; one kept
// waiting for room at kAnswerWithinPercent of the invocation time-out after
// its first byte is unlet (kUnlet), so that its caller hears in time. Its
// connection may give any of these up (abandonMessage), answer it and go
// on, once its header has arrived. The rest of a message given up is read
// and dropped, counted nowhere, within a deadline of its own, and some of
// it must come within the caller's wait (the patience, and at least
// MemoryBudget::kRestartMicros) from the give-up and from each byte that
// came (what was read before is no move), or the connection is late
// (kLate): dropping never holds a connection longer than reading would,
// and a sender that pauses (a busy machine, its own threads or collector)
// holds nothing meanwhile, so it is cut off only once it stops. A
// connection the budget evicts answers kEvicted when replies wait (closing
// it gives them back); otherwise it was evicted for its message under way,
// which may be given up as an overdue one: kDisplaced when the message
// waited for room (the budget chose it, not its peer), kStalled when its
// peer stopped sending it while room was needed (a client slowed down by a
// busy machine is answered, not closed). Every byte counted here is
// counted in the budget too.
//
// Its peer has stalled, for the budget, once its message under way has
// moved less than MemoryBudget::kLeastMove over MemoryBudget::
// kStallSpanMicros since its last such move, or over MemoryBudget::
// kRestartMicros since its first bytes, the room last lent to it or the
// end of a hold (it may have to restart from a zero TCP window), or its
// replies have waited for MemoryBudget::kStallSpanMicros without the peer
// reading any; and the reactor has come back to the connection twice
// since that span ran out (each pass asks check, then reads or writes what
// the socket has or takes): a peer whose bytes wait unread, or whose
// socket waits unwritten, because the process is slow to come round to it
// has not stalled. The rest of a message given up is judged the same way,
// over its own span (above).
//
// Thread-safe: the counters are atomic (the reactor thread reads them,
// dispatcher threads return credits, senders queue). The message under way
// and the clocks of check are the reading thread's (allowance, progress,
// admit and check run on the channel's reactor thread, the first three
// under the connection's lock); what the budget reads of them, and what it
// grants, is atomic. The channel, woken when reading may resume, is kept
// under the object's own lock, taken after any other lock (the budget's
// too), as are the sizes of the large calls in service; no budget call is
// made while it is held.
#ifndef ZUVI_SRC_CONNECTION_FLOWCONTROL_H_
#define ZUVI_SRC_CONNECTION_FLOWCONTROL_H_

#include <atomic>
#include <cstddef>
#include <set>
#include <string>

#include "common/lock.h"
#include "common/refcnt.h"
#include "common/smartptr.h"
#include "common/time.h"
#include "connection/memorybudget.h"
#include "dispatch/packetqueue.h"
#include "ferrox2/channel.h"
#include "zuvi/export.h"
#include "zuvi/packetreceiver.h"

namespace ZUVI {

class ZUVI_EXPORT FlowControl : public Common::IRefCnt, public MemoryBudget::Holder {
 public:
  struct Bound {
    std::size_t packets;
    std::size_t bytes;
  };
  // Received packets in service (queued or being dispatched): a packet
  // being read holds its encoding's converters too, some 15 KiB, and its
  // call's answer more while it is made.
  static constexpr Bound kInbound{128, 8u << 20};
  // Packets waiting to be written.
  static constexpr Bound kQueued{256, 8u << 20};
  // A message is read this far before it asks the budget for room (a
  // binary packet announces its length in it): one waiting to be let in
  // holds no more.
  static constexpr std::size_t kFirstStep = MemoryBudget::kFirstPart;
  // A call that waits for room is answered (refused) by this share of the
  // invocation time-out after its message's first byte, so that a client
  // that waits as long hears why: a message waiting for room then is given
  // up (kUnlet), a large call waits no longer for a thread (DispatchCredit::
  // answerBy) nor for its room in service (but at least kLeastWaitMs).
  static constexpr int kAnswerWithinPercent = 60;
  // While the process holds more than its budget, a message not read past
  // this yet is read no further (one no longer whole, a larger one's
  // header) and waits there as one waiting for room does.
  static constexpr std::size_t kHeaderPart = 4u << 10;
  static constexpr int kLeastWaitMs = 500;

  struct Settings {
    int patienceMs = 0;       // how long a held connection may stall; 0 or less: no limit
    int deadlineMs = 0;       // how long a message may take once begun; 0 or less: no limit
    std::size_t budget = 0;   // the process's budget, in bytes; 0: none
    Bound inbound = kInbound;
    Bound queued = kQueued;
  };

  enum class Reading {
    kOn,
    kHeld,
    kExpired,
    kLate,
    kOverdue,
    kUnlet,
    kRefused,
    kCrowded,
    kEvicted,
    kDisplaced,
    kStalled
  };

  // `channel` is woken when reading may resume.
  FlowControl(net::IChannel* channel, const Settings& settings,
              MemoryBudget& budget = MemoryBudget::process());

  // A complete received packet of `bytes` goes to the dispatcher: it
  // counts until the returned credit is let go. It ends the message under
  // way, whose count passes to it.
  Common::SmartPtr<DispatchCredit> admit(std::size_t bytes);
  // A packet of `bytes` entered, or left, the write queue.
  void queued(std::size_t bytes);
  void dequeued(std::size_t bytes);
  // The peer took bytes of the packet at the front of the write queue.
  void wrote();

  // How many bytes of the message under way may be read now: 0 while it
  // waits for room in the budget or was refused or crowded out.
  std::size_t allowance() const;
  // After a read: what the receiver holds of the message under way.
  void progress(const IPacketReceiver::Underway& underway);

  // Whether the channel may be read now (the reactor thread asks on every
  // pass); kOverdue, kDisplaced and kStalled mean the message under way is
  // to be given up or the connection closed, kUnlet that it is to be given up if it can be (a
  // call) and held otherwise, anything else but kOn and kHeld that the
  // connection is to be closed.
  Reading check();
  // The overdue message under way is given up (reading thread, under the
  // connection's lock): it leaves the budget's line and hands back what it
  // counted and was lent; the receiver drops the rest of its bytes, which
  // are read from now on without room (progress follows the drop, from
  // `readSoFar`, what the receiver had read of it).
  void abandonMessage(std::size_t readSoFar);
  // The rest of a message given up is being dropped and has taken longer
  // than the deadline (kLate then says so; otherwise it stalled).
  bool dropOverran() const;
  // The rest of a message given up is being dropped (reading thread).
  bool isDropping() const { return dropping; }
  // How long the rest of a message given up may send nothing: its caller's
  // wait, and at least a restart span.
  std::int64_t dropQuietMicros() const;
  // True while a count is at its bound.
  bool atBound() const;
  // The counts, for log lines: "N calls (B bytes) in service, M packets
  // (C bytes) to write".
  std::string describe() const;
  // The message under way, for log lines: "B bytes of a message (of L
  // bytes) (G bytes lent by the budget), read for T ms".
  std::string describeMessage() const;
  const Settings& getSettings() const { return settings; }

  // The connection is closing: calls not started yet are abandoned from
  // now on.
  void abandon() { closed.store(true, std::memory_order_release); }
  // The connection has closed and let its packets go: calls not started
  // yet are abandoned, the channel is let go and the budget left (with
  // what the message under way had counted).
  void close();
  bool isClosed() const { return closed.load(std::memory_order_acquire); }
  // Whether this connection's large calls wait for room ahead of those of
  // connections without it (IConnection::setCallsFirst).
  void setCallsFirst(bool first) { callsFirst.store(first, std::memory_order_relaxed); }
  // Its large calls wait in the dispatcher's queue for `ms` more
  // (IConnection::holdLargeCalls); 0 or less: no longer.
  void holdLargeCalls(int ms) {
    largeHeldUntil.store(ms > 0 ? std::int64_t(Common::Time::Now()) + std::int64_t(ms) * 1000 : 0,
                         std::memory_order_relaxed);
  }
  // IConnection::receivingLargeCall: more than the first step of the
  // message under way has arrived (it is read on, or waits for room), or a
  // received call of kLargeCall bytes or more is in service. Any thread; no
  // lock.
  bool receivingLargeCall() const {
    return messageCharge.load(std::memory_order_relaxed) > kFirstStep ||
           excused.load(std::memory_order_relaxed) != 0;
  }

  // MemoryBudget::Holder
  std::int64_t stalledSince() const override;
  std::size_t relief() const override;
  Common::SmartPtr<net::IChannel> evict() override;
  Common::SmartPtr<net::IChannel> grant(std::size_t bytes) override;
  Surrendered surrender() override;

 protected:
  ~FlowControl() override;

 private:
  class Credit;
  void release(std::size_t bytes, bool started);
  // The bytes in service the inbound bound counts: all but the largest
  // large call's.
  std::size_t boundBytes() const;
  // A large call of `bytes` enters, or leaves, service.
  void largeIn(std::size_t bytes);
  void largeOut(std::size_t bytes);
  bool belowHalf() const;
  Common::SmartPtr<net::IChannel> takeChannel();
  // Forgets the message under way (reading thread).
  void resetMessage();
  // Asks the budget for the message's next step (reading thread).
  void askRoom(std::size_t most);
  // Adds the time since the last check to the message's clock when it
  // ran then; true once the message is past its deadline.
  bool late(bool counting, Common::Time now);
  // By when a call whose message began at `begun` is to be answered
  // (kAnswerWithinPercent; 0: no time), and how long it may wait for room
  // from now, in ms.
  std::int64_t answerBy(Common::Time begun) const;
  int waitLeftMs(Common::Time begun) const;
  // A look at the replies' span (reactor thread).
  void lookAtReplies(Common::Time now);
  // The check of a message kept waiting for room (reactor thread): held,
  // or overdue, or unlet.
  Reading keptWaiting(bool wasCounted);
  // Whether the process holds more than this connection's budget.
  bool overBudget() const;

  // The reactor's looks at the connection after a span ran out (see the
  // class comment): look is called on each check, confirmed by whoever
  // judges. One atomic: the span's end and the looks since, up to two.
  class Looks {
   public:
    void look(std::int64_t end, Common::Time now) {
      if (end == 0 || now < end) return;
      const std::int64_t seen = state.load(std::memory_order_relaxed);
      if (seen >> 2 != end) {
        state.store(end << 2 | 1, std::memory_order_relaxed);
      } else if ((seen & 3) < 2) {
        state.store(seen + 1, std::memory_order_relaxed);
      }
    }
    bool confirmed(std::int64_t end) const {
      const std::int64_t seen = state.load(std::memory_order_relaxed);
      return end != 0 && seen >> 2 == end && (seen & 3) >= 2;
    }

   private:
    std::atomic<std::int64_t> state{0};
  };
  Looks messageLooks;  // at stalledFrom
  Looks repliesLooks;  // at repliesSince + MemoryBudget::kStallSpanMicros
  Looks dropLooks;     // at dropStalledFrom

  const Settings settings;
  MemoryBudget& budget;
  std::atomic<std::size_t> inPackets{0};
  std::atomic<std::size_t> inBytes{0};
  std::atomic<std::size_t> inRunning{0};  // calls whose dispatch has started
  // The largest large call in service, left out of the bytes the bound
  // counts (0: none, see receivingLargeCall), and the sizes of them all
  // (lock). Lowered before
  // inBytes, raised after it: never more than inBytes.
  std::atomic<std::size_t> excused{0};
  std::multiset<std::size_t> largeCalls;
  std::atomic<std::size_t> outPackets{0};
  std::atomic<std::size_t> outBytes{0};
  std::atomic<std::int64_t> repliesSince{0};  // the write queue last moved; 0: empty
  std::atomic<bool> held{false};
  std::atomic<bool> closed{false};
  std::atomic<bool> callsFirst{false};
  std::atomic<std::int64_t> largeHeldUntil{0};  // Common::Time; 0: not held
  std::atomic<bool> evicted{false};
  std::atomic<bool> displaced{false};  // evicted for a message that waited for room
  std::atomic<bool> stalled{false};    // evicted for a message its peer stopped sending

  // The room lent to the message under way and not filled yet.
  std::size_t unfilled() const;

  // The message under way. What the budget reads or grants is atomic.
  std::atomic<std::size_t> messageCharge{0};  // counted in the budget for it: what arrived
  std::atomic<std::size_t> granted{0};        // room lent to it, all windows
  std::atomic<std::size_t> filled{0};         // what arrived in that room
  std::atomic<bool> waiting{false};           // for the budget's grant
  std::atomic<bool> paused{false};            // not past its header part: the process is over its budget
  bool unletTold = false;                     // reading thread: kUnlet was answered
  std::atomic<bool> refused{false};
  std::atomic<bool> crowded{false};
  // From when its peer counts as stalled unless it moves: a span after its
  // last move (kLeastMove since the one before), a longer one after its
  // first bytes, its room lent or its reading resumed; 0: none under way.
  std::atomic<std::int64_t> stalledFrom{0};
  std::size_t movedTo = 0;                    // reading thread: received at the last move
  std::size_t received = 0;                   // reading thread
  std::size_t length = 0;                     // announced; 0: not known
  bool unbounded = false;                     // reading thread: read without steps
  std::uint64_t order = 0;                    // reading thread: its ticket; 0: none yet
  Common::Time messageBegun;                  // reading thread; 0: none under way
  std::int64_t readingMicros = 0;             // reading thread: time read since it began
  bool waitedForRoom = false;                 // reading thread: it waited for a grant

  // The message being dropped (reading thread).
  bool dropping = false;
  Common::Time dropBegun;
  std::size_t dropMovedTo = 0;       // dropped up to the last byte that came
  std::int64_t dropStalledFrom = 0;  // stalled from then unless more comes

  // The clocks of check (reactor thread).
  Common::Time lastCheck;
  bool lastCounted = false;        // the last check ran the message's clock
  std::int64_t backlogMicros = 0;  // held with its own calls queued behind its own

  Common::Lock lock;
  Common::SmartPtr<net::IChannel> channel;  // lock
};

}  // namespace ZUVI

#endif  // ZUVI_SRC_CONNECTION_FLOWCONTROL_H_
