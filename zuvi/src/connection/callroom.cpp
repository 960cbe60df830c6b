// ZUVI::MemoryBudget's calls in service: the room a received call takes for
// what it makes while it is served, its waiting line and its refusals.
#include <algorithm>

#include "connection/memorybudget.h"

namespace ZUVI {

namespace {

// How often a call waiting for room looks again: room given back by
// anything but another call (a message read, an answer written, a peer
// gone) wakes no waiter.
constexpr std::int64_t kLookMicros = 10000;
// How long a call waits while no call in service holds room it would give
// back and no peer closed to make room is still letting its room go: time
// for answers to be written and stalled peers to be evicted. Past it, the
// room it asks for is held by what does not end on its own. A peer lent
// room just before the call came is judged stalled only kRestartMicros
// later: the wait covers that, and a stall span more for the reactors to
// look.
constexpr std::int64_t kIdleWaitMicros =
    MemoryBudget::kRestartMicros + MemoryBudget::kStallSpanMicros;

}  // namespace

MemoryBudget::CallRoom MemoryBudget::takeCall(std::size_t message, std::size_t bytes,
                                              std::size_t limit, int patienceMs, bool first) {
  if (bytes < kSmallCallRoom) {
    charge(bytes, limit);
    return CallRoom::kTaken;
  }
  if (limit != 0 && message + bytes > limit) return CallRoom::kTooLarge;
  return awaitCallRoom(bytes, limit, patienceMs, false, first);
}

MemoryBudget::CallRoom MemoryBudget::takeMore(std::size_t holds, std::size_t bytes, bool large,
                                              std::size_t limit, int patienceMs) {
  if (limit != 0 && holds + bytes > limit) return CallRoom::kTooLarge;
  if (!large) {
    charge(bytes, limit);
    return CallRoom::kTaken;
  }
  return awaitCallRoom(bytes, limit, patienceMs, true);
}

std::size_t MemoryBudget::inServiceAsking() const {
  std::size_t ahead = 0;
  while (ahead < callLine.size() && callLine[ahead] < 0) ++ahead;
  return ahead;
}

MemoryBudget::CallRoom MemoryBudget::awaitCallRoom(std::size_t bytes, std::size_t limit,
                                                   int patienceMs, bool inService,
                                                   bool first) {
  CallRoom outcome = CallRoom::kNoRoom;
  {
    Common::ScopedLock guard(callLock);
    if (limit == 0) {
      total.fetch_add(bytes);
      if (!inService) {
        callsWithRoom.fetch_add(1);
        ++callsHolding;
      }
      return CallRoom::kTaken;
    }
    const std::uint64_t ticket = ++callTickets;
    if (inService) {
      // A call in service asking for more goes before those that have not
      // begun: behind the others in service that asked before it.
      ++holdersAsking;
      callLine.insert(callLine.begin() + std::ptrdiff_t(inServiceAsking()), -std::int64_t(ticket));
    } else if (first) {
      // Behind those in service and the calls that went first before it.
      callsWithRoom.fetch_add(1);
      callLine.insert(callLine.begin() + std::ptrdiff_t(inServiceAsking() + firstsWaiting),
                      std::int64_t(ticket));
      ++firstsWaiting;
    } else {
      callsWithRoom.fetch_add(1);
      callLine.push_back(std::int64_t(ticket));
    }
    const std::int64_t place = inService ? -std::int64_t(ticket) : std::int64_t(ticket);
    // No step is granted into what it asks for from now on.
    claimed.fetch_add(bytes);
    const std::int64_t begun = Common::Time::Now();
    const std::int64_t patience = std::int64_t(std::max(patienceMs, 0)) * 1000;
    std::int64_t idleSince = begun;
    std::uint64_t releases = callReleases;
    bool roomComing = false;  // peers evicted for it have not let go yet
    for (;;) {
      const std::int64_t now = Common::Time::Now();
      if (callLine.front() == place && holding(false) + lent.load() + bytes <= limit) {
        outcome = CallRoom::kTaken;
        break;
      }
      // Room given back (or to be, by a call refused or a peer evicted)
      // starts its idle wait again, as does a call in service that does
      // not wait for more itself.
      const bool callsGiveBack = callsHolding > holdersAsking;
      if (callsGiveBack || releases != callReleases || roomComing) idleSince = now;
      releases = callReleases;
      if (now - idleSince >= kIdleWaitMicros) break;
      if (patience > 0 && now - begun >= patience) break;
      if (callLine.front() == place) {
        // Peers that stall make room for it, as for a message's step, and
        // then messages that wait for steps its claim holds back.
        Common::ScopedUnlock unlocked(callLock);
        roomComing = makeRoomForCall(bytes, limit, callsGiveBack);
      }
      callRoomFreed.WaitForTimeout(Common::Time(now + kLookMicros));
    }
    callLine.erase(std::find(callLine.begin(), callLine.end(), place));
    if (inService) --holdersAsking;
    if (first && !inService) --firstsWaiting;
    if (outcome == CallRoom::kTaken) {
      total.fetch_add(bytes);
      if (!inService) ++callsHolding;
    } else {
      // Its message goes with it (a call in service refused more gives
      // back all it holds): the next in line waits afresh.
      ++callReleases;
      if (!inService) callsWithRoom.fetch_sub(1);
    }
    claimed.fetch_sub(bytes);
    callRoomFreed.Broadcast();
  }
  // The steps its claim held back, when it fits no longer.
  if (outcome != CallRoom::kTaken) discharge(0);
  return outcome;
}

bool MemoryBudget::makeRoomForCall(std::size_t bytes, std::size_t limit, bool callsGiveBack) {
  Wakes wakes;
  bool coming = false;
  {
    Common::ScopedLock guard(lock);
    const Common::Time now = Common::Time::Now();
    evictStalled(limit, bytes, now, wakes);
    // The messages let in that wait for steps wait behind the call's claim:
    // while no call in service will give room back, none of them can end.
    // They make way, as for a message's step, once no holder is left to be
    // judged stalled first (a message let in that does not wait may yet
    // stall, or end) and none evicted is still letting go.
    if (!callsGiveBack && relieving == 0 && !fits(limit, bytes) && everyLetInWaits()) {
      displaceWaiting(limit, bytes, nullptr, now, wakes);
    }
    coming = relieving != 0;
  }
  wake(wakes);
  return coming;
}

void MemoryBudget::releaseCall(std::size_t bytes, bool large) {
  discharge(bytes);
  if (!large) return;
  Common::ScopedLock guard(callLock);
  callsWithRoom.fetch_sub(1);
  --callsHolding;
  ++callReleases;
  callRoomFreed.Broadcast();
}

}  // namespace ZUVI
