// ZUVI::MemoryBudget: the process's count of what connections hold for
// their peers, its waiting line of large messages and its evictions.
#include "connection/memorybudget.h"

#include <algorithm>

namespace ZUVI {

namespace {

// After a look for holders to evict that found none, charges over the limit
// look again only after this long: what is held then is in service or
// moving, and a look costs a pass over every connection.
constexpr std::int64_t kQuietMicros = 10000;
// A holder whose peer moved its share more recently is not evicted: its
// peer is sending or reading, and only slower than this side.
constexpr std::int64_t kLeastStallMicros = 100000;

}  // namespace

MemoryBudget::~MemoryBudget() = default;

MemoryBudget& MemoryBudget::process() {
  // Never destroyed: connections may outlive static destruction.
  static MemoryBudget* const budget = new MemoryBudget();
  return *budget;
}

void MemoryBudget::enter(Holder* holder) {
  Common::ScopedLock guard(lock);
  holders.insert(holder);
}

void MemoryBudget::leave(Holder* holder) {
  Wakes wakes;
  {
    Common::ScopedLock guard(lock);
    holders.erase(holder);
    auto found = evicted.find(holder);
    if (found != evicted.end()) {
      relieving -= found->second;
      evicted.erase(found);
    }
    auto queued = std::find_if(waiting.begin(), waiting.end(),
                               [&](const Waiting& entry) { return entry.holder == holder; });
    if (queued != waiting.end()) {
      waiting.erase(queued);
      waitingCount.fetch_sub(1);
    }
    // Under the lock: no grant can add to what it surrenders.
    total.fetch_sub(holder->surrender());
    grantWaiting(wakes);
  }
  wake(wakes);
}

void MemoryBudget::charge(std::size_t bytes, std::size_t limit) {
  if (total.fetch_add(bytes) + bytes <= limit || limit == 0) return;
  if (!over.load(std::memory_order_relaxed)) over.store(true, std::memory_order_relaxed);
  enforce(limit);
}

void MemoryBudget::enforce(std::size_t limit) {
  if (!over.load(std::memory_order_relaxed) || limit == 0) return;
  if (total.load() <= limit) {
    over.store(false, std::memory_order_relaxed);
    return;
  }
  if (Common::Time::Now() < quietUntil.load(std::memory_order_relaxed)) return;
  Wakes wakes;
  {
    Common::ScopedLock guard(lock);
    evictOver(limit, wakes);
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

MemoryBudget::Reservation MemoryBudget::reserve(Holder* holder, std::size_t held,
                                                std::size_t bytes, std::size_t limit) {
  if (bytes <= held) return Reservation::kGranted;
  const std::size_t extra = bytes - held;
  if (limit == 0) {
    total.fetch_add(extra);
    return Reservation::kGranted;
  }
  if (bytes > limit) return Reservation::kRefused;
  Common::ScopedLock guard(lock);
  if (waiting.empty() && total.load() + extra <= limit) {
    total.fetch_add(extra);
    return Reservation::kGranted;
  }
  waiting.push_back(Waiting{holder, extra, limit});
  waitingCount.fetch_add(1);
  return Reservation::kWaiting;
}

void MemoryBudget::grantWaiting(Wakes& wakes) {
  // In the order asked: a large message is not passed over for ever by
  // smaller ones.
  while (!waiting.empty()) {
    const Waiting& first = waiting.front();
    if (total.load() + first.extra > first.limit) return;
    total.fetch_add(first.extra);
    wakes.push_back(first.holder->grant(first.extra));
    waiting.pop_front();
    waitingCount.fetch_sub(1);
  }
}

void MemoryBudget::evictOver(std::size_t limit, Wakes& wakes) {
  const Common::Time now = Common::Time::Now();
  while (total.load() > limit + relieving) {
    Holder* oldest = nullptr;
    std::int64_t oldestSince = 0;
    std::size_t oldestRelief = 0;
    for (Holder* holder : holders) {
      const std::int64_t since = holder->stalledSince();
      if (since == 0 || now - since < kLeastStallMicros) continue;
      if (oldest != nullptr && since >= oldestSince) continue;
      if (evicted.count(holder) != 0) continue;
      const std::size_t relief = holder->relief();
      if (relief == 0) continue;
      oldest = holder;
      oldestSince = since;
      oldestRelief = relief;
    }
    if (oldest == nullptr) {
      quietUntil.store(now + kQuietMicros, std::memory_order_relaxed);
      return;
    }
    evicted.emplace(oldest, oldestRelief);
    relieving += oldestRelief;
    wakes.push_back(oldest->evict());
  }
}

void MemoryBudget::wake(Wakes& wakes) {
  for (auto& channel : wakes) {
    if (channel) channel->refresh();
  }
}

}  // namespace ZUVI
