// ZUVI::PacketQueue: the blocking queue between connections, the packet
// handler and the dispatcher threads, serving connections in turn.
#include "dispatch/packetqueue.h"

#include <log4cxx/logger.h>

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "common/time.h"
#include "zuvi/dispatchinfo.h"
#include "zuvi/packet.h"

namespace ZUVI {

namespace {

const log4cxx::LoggerPtr& logger() {
  static const log4cxx::LoggerPtr instance = log4cxx::Logger::getLogger("ZUVI.Core.PacketQueue");
  return instance;
}

}  // namespace

DispatchCredit::~DispatchCredit() = default;

PacketQueue::PacketQueue() : condition(lock), count(0), terminated(false) {}

PacketQueue::~PacketQueue() = default;

void PacketQueue::push(Packet&& entry) {
  LOG4CXX_TRACE(logger(), "push");
  {
    Common::ScopedLock guard(lock);
    const void* key = entry.context.get();
    const bool large = entry.large;
    Lane& lane = lanes[key];
    if (lane.empty()) turns.push_back(key);
    lane.push_back(std::move(entry));
    ++count;
    if (large) ++largeQueued;
  }
  // Signalled after the lock is let go, so the woken thread does not block
  // on it at once; a waiter tests the queue again before it waits.
  condition.Signal();
}

namespace {

bool goesFirst(const Packet& entry) { return entry.credit && entry.credit->first(); }

// Until when the entry's connection holds it back, 0 when it does not.
std::int64_t heldUntil(const Packet& entry, std::int64_t now) {
  const std::int64_t until = entry.credit ? entry.credit->heldUntil() : 0;
  return until > now ? until : 0;
}

// A large entry that waits may be passed by the small entries behind it
// when it is a call whose caller waits for its answer (see the header).
bool passable(const Packet& entry) {
  const std::uint8_t type = entry.header.type;
  return entry.large && (type == DispatchType::Invoke || type == DispatchType::InvokeByName);
}

}  // namespace

PacketQueue::Turn PacketQueue::nextTurn(std::int64_t now, std::int64_t& wake) {
  wake = 0;
  if (largeQueued == 0) return {turns.begin(), 0};
  const bool shareTaken = largeShare != 0 && largeRunning >= largeShare;
  const auto later = [&wake](std::int64_t at) { wake = wake == 0 ? at : std::min(wake, at); };
  // The first lane in turn whose next entry is small, or large and neither
  // held back nor waiting for the share, or overdue; or whose next entry
  // waits and may be passed, with a small entry behind the waiting ones.
  for (auto turn = turns.begin(); turn != turns.end(); ++turn) {
    const Lane& lane = lanes.find(*turn)->second;
    const Packet& next = lane.front();
    if (!next.large) return {turn, 0};
    const std::int64_t held = heldUntil(next, now);
    if (held == 0 && (!shareTaken || (goesFirst(next) && firstsBeyond.count(*turn) == 0)))
      return {turn, 0};
    const std::int64_t by = next.credit ? next.credit->answerBy() : 0;
    if (by != 0 && now >= by) return {turn, 0};
    if (by != 0) later(by);
    if (held != 0) later(std::min(held, now + kHeldLookMicros));
    // Large entries go only from the front of their lane, so those behind
    // it wait as it does.
    std::size_t at = 0;
    while (at < lane.size() && passable(lane[at])) ++at;
    if (at != 0 && at < lane.size() && !lane[at].large) return {turn, at};
  }
  return {turns.end(), 0};
}

bool PacketQueue::pop(Packet& entry, bool skipAbandoned) {
  LOG4CXX_TRACE(logger(), "pop");
  for (;;) {
    std::vector<Packet> skipped;  // released after the lock
    bool taken = false;
    bool stopped = false;
    {
      Common::ScopedLock guard(lock);
      while (!terminated && !taken) {
        Turn turn{turns.end(), 0};
        std::int64_t wake = 0;
        const std::int64_t now = Common::Time::Now();
        if (count == 0 || (turn = nextTurn(now, wake)).lane == turns.end()) {
          // What was skipped goes before the wait: a pool thread may wait
          // long, and a closed connection's calls must not wait with it.
          if (!skipped.empty()) break;
          if (wake != 0) {
            condition.WaitForTimeout(Common::Time(wake));
          } else {
            condition.Wait();
          }
          continue;
        }
        const void* key = *turn.lane;
        turns.erase(turn.lane);
        auto found = lanes.find(key);
        Lane& lane = found->second;
        Packet next = std::move(lane[turn.at]);
        lane.erase(lane.begin() + std::ptrdiff_t(turn.at));
        --count;
        if (next.large) --largeQueued;
        if (lane.empty()) {
          lanes.erase(found);
        } else {
          turns.push_back(key);  // its next entry waits for the other lanes' turns
        }
        if (skipAbandoned && next.credit && next.credit->abandoned()) {
          skipped.push_back(std::move(next));
        } else {
          // Beyond the share only when overdue (to be refused) or first
          // (one of its lane at a time).
          if (next.large && heldUntil(next, now) != 0) {
            next.overdue = true;
            next.heldBack = true;
          } else if (next.large && largeShare != 0 && largeRunning >= largeShare) {
            if (goesFirst(next) && firstsBeyond.insert(key).second) {
              next.firstBeyond = key;
              ++largeRunning;
            } else {
              next.overdue = true;
            }
          } else if (next.large) {
            ++largeRunning;
          }
          entry = std::move(next);
          taken = true;
        }
      }
      stopped = terminated && !taken;
    }
    for (Packet& dropped : skipped) abandoned(dropped);
    if (taken) return true;
    if (stopped) return false;
  }
}

void PacketQueue::finished(const Packet& entry) {
  if (!entry.large || entry.overdue) return;
  {
    Common::ScopedLock guard(lock);
    --largeRunning;
    if (entry.firstBeyond != nullptr) firstsBeyond.erase(entry.firstBeyond);
    if (largeQueued == 0) return;
  }
  // A large entry passed over may go now.
  condition.Signal();
}

void PacketQueue::terminate() {
  LOG4CXX_TRACE(logger(), "terminate");
  Common::ScopedLock guard(lock);
  terminated = true;
  condition.Broadcast();
}

std::size_t PacketQueue::size() {
  Common::ScopedLock guard(lock);
  return count;
}

}  // namespace ZUVI
