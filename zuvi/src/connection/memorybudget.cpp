// ZUVI::MemoryBudget: the process's count of what connections hold for
// their peers, the room it lends their messages, its waiting line of
// messages and its evictions.
#include "connection/memorybudget.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "common/freedmemory.h"
#include "common/mappedblocks.h"

namespace ZUVI {

namespace {

// After a look for holders to evict that found none, another look waits
// this long: what is held then is in service or moving, and a look costs a
// pass over every connection.
constexpr std::int64_t kQuietMicros = 10000;

// The most messages that may wait to be let in under `limit`: their first
// parts take at most a quarter of it.
std::size_t mostWaiting(std::size_t limit) {
  return std::max<std::size_t>(16, limit / 4 / MemoryBudget::kFirstPart);
}

// What is let go but not freed yet: the returner frees large texts and
// buffers off the network threads. Room is granted only once it is gone, so
// that what is let in does not join it.
std::size_t unfreed() { return Common::FreedMemory::pending(); }

// Whether the caller, at `now`, takes the turn of what is done at most
// every `interval` microseconds, by one caller at a time: the next turn
// comes `interval` after this one.
bool takeTurn(std::atomic<std::int64_t>& next, std::int64_t now, std::int64_t interval) {
  std::int64_t due = next.load(std::memory_order_relaxed);
  return now >= due && next.compare_exchange_strong(due, now + interval, std::memory_order_acq_rel);
}

}  // namespace

std::size_t MemoryBudget::unfreedBytes() { return unfreed(); }

MemoryBudget::MemoryBudget(Kept blocks) : kept(std::move(blocks)) {}

MemoryBudget::~MemoryBudget() = default;

MemoryBudget& MemoryBudget::process() {
  // Never destroyed: connections may outlive static destruction.
  static MemoryBudget* const budget = new MemoryBudget(Kept(Common::MappedBlocks::warmBytes));
  return *budget;
}

std::size_t MemoryBudget::holding(bool intoBlocks) const {
  const std::size_t counted = total.load() + unfreed();
  return intoBlocks || !kept ? counted : counted + kept();
}

void MemoryBudget::enter(Holder* holder, std::size_t limit) {
  Common::ScopedLock guard(lock);
  holders.emplace(holder, limit);
}

void MemoryBudget::leave(Holder* holder) {
  Wakes wakes;
  {
    Common::ScopedLock guard(lock);
    holders.erase(holder);
    takeBack(holder, wakes);
  }
  wake(wakes);
}

void MemoryBudget::withdraw(Holder* holder) {
  Wakes wakes;
  {
    Common::ScopedLock guard(lock);
    takeBack(holder, wakes);
  }
  wake(wakes);
}

void MemoryBudget::takeBack(Holder* holder, Wakes& wakes) {
  auto found = evicted.find(holder);
  if (found != evicted.end()) {
    relieving -= found->second;
    evicted.erase(found);
  }
  admitted.erase(holder);
  auto queued = std::find_if(waiting.begin(), waiting.end(),
                             [&](const Waiting& entry) { return entry.holder == holder; });
  if (queued != waiting.end()) dropWaiting(queued);
  // Under the lock: no grant can add to what it surrenders.
  const Holder::Surrendered back = holder->surrender();
  total.fetch_sub(back.counted);
  lent.fetch_sub(back.lent);
  grantWaiting(wakes);
}

void MemoryBudget::charge(std::size_t bytes, std::size_t limit) {
  if (total.fetch_add(bytes) + bytes <= limit || limit == 0) return;
  if (!over.load(std::memory_order_relaxed)) over.store(true, std::memory_order_relaxed);
  enforce(limit);
}

void MemoryBudget::enforce(std::size_t limit) {
  if (limit == 0) return;
  if (!over.load(std::memory_order_relaxed)) return;
  if (total.load() <= limit && waitingCount.load() == 0) {
    over.store(false, std::memory_order_relaxed);
    return;
  }
  // One look at a time, and at most one per kQuietMicros: every
  // connection calls this on every pass of its reactor.
  if (!takeTurn(quietUntil, Common::Time::Now(), kQuietMicros)) return;
  Wakes wakes;
  {
    Common::ScopedLock guard(lock);
    grantWaiting(wakes);
    if (!waiting.empty()) {
      const Waiting& first = waiting.front();
      makeRoom(first.limit, std::max(first.ask.bytes, wanted(first.limit)), &first, wakes);
      grantWaiting(wakes);
    } else if (total.load() > limit) {
      makeRoom(limit, 0, nullptr, wakes);
    }
  }
  wake(wakes);
}

void MemoryBudget::discharge(std::size_t bytes) {
  total.fetch_sub(bytes);
  if (waitingCount.load() == 0) return;
  Wakes wakes;
  {
    Common::ScopedLock guard(lock);
    grantWaiting(wakes);
  }
  wake(wakes);
}

void MemoryBudget::fill(std::size_t arrived, std::size_t filled, std::size_t limit) {
  // Lent room becomes counted: what may be lent does not grow, so nothing
  // in line is let in by it.
  lent.fetch_sub(filled);
  charge(arrived, limit);
}

MemoryBudget::Reservation MemoryBudget::reserve(Holder* holder, const Ask& ask,
                                                std::size_t limit) {
  if (limit == 0) {
    lent.fetch_add(ask.bytes);
    holder->grant(ask.bytes);
    return Reservation::kGranted;
  }
  if (ask.held + ask.bytes > limit || ask.whole > limit) return Reservation::kRefused;
  Wakes wakes;
  {
    Common::ScopedLock guard(lock);
    if (!waitsWithin(limit) && roomFor(ask.bytes, limit, ask)) {
      lent.fetch_add(ask.bytes);
      admitted.insert(holder);
      holder->grant(ask.bytes);
      return Reservation::kGranted;
    }
    if (!ask.admitted && waitingNew >= mostWaiting(limit)) return Reservation::kCrowded;
    // First come, first served, the messages let in before those that
    // are not: a message let in is not held behind a newer one, and no new
    // message is begun while those begun wait (each begun and unfinished
    // holds room none can use).
    auto place = std::upper_bound(
        waiting.begin(), waiting.end(), ask, [](const Ask& asked, const Waiting& entry) {
          return std::make_pair(!asked.admitted, asked.order) <
                 std::make_pair(!entry.ask.admitted, entry.ask.order);
        });
    waiting.insert(place, Waiting{holder, ask, limit, Common::Time::Now()});
    waitingNew += ask.admitted ? 0 : 1;
    ++waitingLimits[limit];
    waitingCount.fetch_add(1);
    // Room is made by the next look of enforce (every connection's
    // reactor looks within kQuietMicros): a look costs a pass over every
    // holder, too much for every window asked.
    over.store(true, std::memory_order_relaxed);
    grantWaiting(wakes);
  }
  wake(wakes);
  return Reservation::kWaiting;
}

void MemoryBudget::settle(Holder* holder, std::size_t unfilled) {
  Wakes wakes;
  {
    Common::ScopedLock guard(lock);
    admitted.erase(holder);
    lent.fetch_sub(unfilled);
    if (unfilled != 0) grantWaiting(wakes);
  }
  wake(wakes);
}

bool MemoryBudget::roomFor(std::size_t bytes, std::size_t limit, const Ask& ask) const {
  // A binary message (its length announced) reads into the blocks kept.
  return holding(ask.whole != 0) + lent.load() + claimed.load() + bytes <= limit;
}

std::size_t MemoryBudget::fairShare(std::size_t limit) const {
  return limit / std::max<std::size_t>(1, admitted.size() + waitingNew);
}

std::size_t MemoryBudget::wanted(std::size_t limit) const {
  // The windows of the messages within their share; those beyond theirs
  // are not made room for at once (they are as their turn comes).
  const std::size_t share = fairShare(limit);
  std::size_t sum = 0;
  for (const Waiting& entry : waiting) {
    if (entry.ask.held >= share) continue;
    sum += entry.ask.bytes;
    if (sum >= limit) return limit;
  }
  return sum;
}

bool MemoryBudget::waitsWithin(std::size_t limit) const {
  return !waitingLimits.empty() && waitingLimits.rbegin()->first >= limit;
}

void MemoryBudget::grantWaiting(Wakes& wakes) {
  // In order, each as far as it fits within its own limit; one waits behind
  // those left waiting before it within a limit as large as its own or
  // larger (first come, first served), not behind those that wait for room
  // a smaller limit bounds (another core's budget).
  std::size_t leftWithin = 0;  // the largest limit of those left waiting
  for (std::size_t at = 0; at < waiting.size();) {
    // Stop once all that are left wait behind others.
    if (!waitingLimits.empty() && leftWithin >= waitingLimits.rbegin()->first) break;
    const Waiting& entry = waiting[at];
    if (entry.limit <= leftWithin || !roomFor(entry.ask.bytes, entry.limit, entry.ask)) {
      leftWithin = std::max(leftWithin, entry.limit);
      ++at;
      continue;
    }
    lent.fetch_add(entry.ask.bytes);
    admitted.insert(entry.holder);
    wakes.push_back(entry.holder->grant(entry.ask.bytes));
    dropWaiting(waiting.begin() + std::ptrdiff_t(at));
  }
  // Made room for by evictions, the returner or others letting go.
  if (!waiting.empty()) over.store(true, std::memory_order_relaxed);
}

void MemoryBudget::dropWaiting(std::deque<Waiting>::iterator entry) {
  waitingNew -= entry->ask.admitted ? 0 : 1;
  const auto limits = waitingLimits.find(entry->limit);
  if (--limits->second == 0) waitingLimits.erase(limits);
  waiting.erase(entry);
  waitingCount.fetch_sub(1);
}

void MemoryBudget::evictOne(Holder* holder, std::size_t relief, Wakes& wakes) {
  evicted.emplace(holder, relief);
  relieving += relief;
  admitted.erase(holder);
  auto queued = std::find_if(waiting.begin(), waiting.end(),
                             [&](const Waiting& entry) { return entry.holder == holder; });
  if (queued != waiting.end()) dropWaiting(queued);
  wakes.push_back(holder->evict());
}

bool MemoryBudget::fits(std::size_t limit, std::size_t extra) const {
  // Room lent counts as held here: evicting its holder gives it back. Not
  // what evictions cannot give back sooner: the blocks kept for reuse, and
  // what is let go and being freed already (evicting more for it would
  // only add to it).
  return total.load() + lent.load() + extra <= limit + relieving;
}

bool MemoryBudget::everyLetInWaits() const {
  std::size_t admittedWaiting = 0;
  for (const Waiting& entry : waiting) admittedWaiting += entry.ask.admitted ? 1 : 0;
  return admittedWaiting == admitted.size();
}

void MemoryBudget::evictStalled(std::size_t limit, std::size_t extra, Common::Time now,
                                Wakes& wakes) {
  if (fits(limit, extra)) return;
  // Those whose peers have left their share unmoved longest.
  std::vector<std::tuple<std::int64_t, Holder*, std::size_t>> stalled;
  for (const auto& [holder, own] : holders) {
    if (own == 0 || own > limit) continue;  // not bound by this limit
    const std::int64_t since = holder->stalledSince();
    if (since == 0 || since > now || evicted.count(holder) != 0) continue;
    const std::size_t relief = holder->relief();
    if (relief != 0) stalled.emplace_back(since, holder, relief);
  }
  std::sort(stalled.begin(), stalled.end());
  for (const auto& [since, holder, relief] : stalled) {
    if (fits(limit, extra)) return;
    evictOne(holder, relief, wakes);
  }
}

void MemoryBudget::displaceWaiting(std::size_t limit, std::size_t extra, const Holder* spared,
                                   Common::Time now, Wakes& wakes) {
  std::vector<std::tuple<std::uint64_t, Holder*, std::size_t>> waited;
  for (const Waiting& entry : waiting) {
    if (entry.holder == spared || !entry.ask.admitted) continue;
    if (entry.limit > limit) continue;  // not bound by this limit
    if (now - entry.since < kLeastStallMicros || evicted.count(entry.holder) != 0) continue;
    const std::size_t relief = entry.holder->relief();
    if (relief != 0) waited.emplace_back(entry.ask.order, entry.holder, relief);
  }
  std::sort(waited.begin(), waited.end(),
            [](const auto& a, const auto& b) { return std::get<0>(a) > std::get<0>(b); });
  for (const auto& [order, holder, relief] : waited) {
    if (fits(limit, extra)) return;
    evictOne(holder, relief, wakes);
  }
}

void MemoryBudget::makeRoom(std::size_t limit, std::size_t extra, const Waiting* first,
                            Wakes& wakes) {
  const Common::Time now = Common::Time::Now();
  // Read before anything is evicted: evicting takes entries out of the
  // line.
  const Holder* asking = first != nullptr ? first->holder : nullptr;
  const std::size_t firstBytes = first != nullptr ? first->ask.bytes : 0;
  evictStalled(limit, extra, now, wakes);
  // Then, when every message let in waits for more room (none can end to
  // make room), or the process is over its limit, messages let in that
  // wait without moving, the youngest first: only as far as the first in
  // line needs, as the others may yet fit once it ends.
  if (asking != nullptr) extra = firstBytes;
  if (fits(limit, extra)) return;
  if (asking != nullptr && !everyLetInWaits()) return;
  // Calls in service give their room back (the answers they queue count
  // beside it until then), and one waiting for room makes room for itself
  // (makeRoomForCall): the messages wait for them.
  if (callsWithRoom.load() != 0) return;
  displaceWaiting(limit, extra, asking, now, wakes);
}

void MemoryBudget::wake(Wakes& wakes) {
  for (auto& channel : wakes) {
    if (channel) channel->refresh();
  }
}

}  // namespace ZUVI
