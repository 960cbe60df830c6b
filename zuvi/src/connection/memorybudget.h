// ZUVI::MemoryBudget: what all the connections of a process hold for their
// peers, counted against one budget.
//
// Three things are counted, in bytes: the messages under way (read in
// part), the received calls in service, and the packets waiting to be
// written. Small messages, calls and replies are always taken (charge); a
// large message is read only once the budget has room for all it may grow
// to (reserve). A reservation that does not fit waits, in the order asked,
// until what others hold lets it in; one larger than the whole budget is
// refused. When the charges take the process over its budget, the holders
// that have held a message under way or unread replies the longest without
// their peer moving them (at least 100 ms) are evicted (told to close),
// longest first, until what the others hold is within the budget again;
// each connection has the budget enforced on every pass of its reactor
// too, so an excess is found when nothing more is charged.
//
// Each holder (one per connection, its FlowControl) enters the budget when
// made and leaves it when its connection closes; what it still holds then
// is handed back by it as it goes. The limit is the holder's own (its
// core's configuration), compared with what the whole process holds.
//
// One per process (process()); tests make their own. Thread-safe: the
// total is atomic; the holders, the waiting line and the evictions are
// guarded by the budget's lock, which is taken before a holder's own lock
// and is never held while a channel is woken.
#ifndef ZUVI_SRC_CONNECTION_MEMORYBUDGET_H_
#define ZUVI_SRC_CONNECTION_MEMORYBUDGET_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/lock.h"
#include "common/smartptr.h"
#include "common/time.h"
#include "ferrox2/channel.h"
#include "zuvi/export.h"

namespace ZUVI {

class ZUVI_EXPORT MemoryBudget {
 public:
  // One holder of bytes: the budget asks it, under the budget's lock, how
  // long it has stalled and what closing it would free, and tells it of
  // its eviction and of its granted reservation. Each answer returns the
  // channel to wake (may be null); the budget wakes it after its lock.
  class Holder {
   public:
    // When the peer last moved what the holder keeps for it (a byte of
    // its message under way arrived, or it read a reply), in Common::Time
    // microseconds; 0 while the holder keeps nothing that waits on its
    // peer.
    virtual std::int64_t stalledSince() const = 0;
    // The bytes its closing would free at once.
    virtual std::size_t relief() const = 0;
    virtual Common::SmartPtr<net::IChannel> evict() = 0;
    // The reservation asked with reserve is granted: `bytes` more are
    // counted for it.
    virtual Common::SmartPtr<net::IChannel> grant(std::size_t bytes) = 0;
    // It leaves: hands back (and forgets) what it still has counted for
    // its message under way.
    virtual std::size_t surrender() = 0;

   protected:
    ~Holder() = default;
  };

  // The answer to a reservation.
  enum class Reservation { kGranted, kWaiting, kRefused };

  MemoryBudget() = default;
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;
  ~MemoryBudget();

  // The process's budget.
  static MemoryBudget& process();

  void enter(Holder* holder);
  // Takes the holder out of the budget and of the waiting line, and
  // discharges what it surrenders; nothing is asked of it or granted to it
  // afterwards. What it holds besides it discharges itself.
  void leave(Holder* holder);

  // Counts `bytes` more, then enforces `limit`.
  void charge(std::size_t bytes, std::size_t limit);
  // While the process holds more than `limit` (0: none), evicts the holders
  // stalled longest (for at least 100 ms), until what they would free
  // brings it within. Costs a read of a flag while no charge has taken the
  // process over a limit; a look that finds nobody to evict is not
  // repeated for 10 ms.
  void enforce(std::size_t limit);
  // Counts `bytes` less; reservations waiting are granted as far as they
  // fit.
  void discharge(std::size_t bytes);
  // `holder` holds `held` bytes of a message and asks to hold `bytes` in
  // all: granted at once (the difference counted) when it fits within
  // `limit` and nobody waits before it, refused when it would not fit
  // even with nothing else held, otherwise waiting: grant is called once
  // it fits.
  Reservation reserve(Holder* holder, std::size_t held, std::size_t bytes, std::size_t limit);

  // What the process holds now.
  std::size_t held() const { return total.load(std::memory_order_relaxed); }

 private:
  struct Waiting {
    Holder* holder;
    std::size_t extra;  // counted once granted
    std::size_t limit;
  };
  using Wakes = std::vector<Common::SmartPtr<net::IChannel>>;

  // Lock held.
  void grantWaiting(Wakes& wakes);
  void evictOver(std::size_t limit, Wakes& wakes);
  static void wake(Wakes& wakes);

  // Apart: `total` changes with every call, `over` seldom, and every
  // connection reads `over` on every pass of its reactor.
  alignas(64) std::atomic<std::size_t> total{0};
  alignas(64) std::atomic<bool> over{false};  // a charge found the process over a limit
  std::atomic<std::size_t> waitingCount{0};
  // Until when a charge over the limit looks for nobody to evict: the last
  // look found nobody stalled.
  std::atomic<std::int64_t> quietUntil{0};
  Common::Lock lock;
  std::unordered_set<Holder*> holders;  // lock
  std::deque<Waiting> waiting;          // lock
  // The evicted holders that have not left yet, with what each was to
  // free, and the sum of that.
  std::unordered_map<Holder*, std::size_t> evicted;  // lock
  std::size_t relieving = 0;                         // lock
};

}  // namespace ZUVI

#endif  // ZUVI_SRC_CONNECTION_MEMORYBUDGET_H_
