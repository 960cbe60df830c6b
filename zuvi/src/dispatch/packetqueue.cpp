// ZUVI::PacketQueue: the blocking queue between connections, the packet
// handler and the dispatcher threads, serving connections in turn.
#include "dispatch/packetqueue.h"

#include <log4cxx/logger.h>

#include <utility>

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

PacketQueue::~PacketQueue() {
  for (auto& lane : lanes) {
    for (Packet& entry : lane.second) {
      if (entry.packet != nullptr) entry.packet->release();
    }
  }
}

void PacketQueue::push(const Packet& entry) {
  LOG4CXX_TRACE(logger(), "push");
  {
    Common::ScopedLock guard(lock);
    const void* key = entry.context.get();
    Lane& lane = lanes[key];
    if (lane.empty()) turns.push_back(key);
    lane.push_back(entry);
    ++count;
  }
  // Signalled after the lock is let go, so the woken thread does not block
  // on it at once; a waiter tests the queue again before it waits.
  condition.Signal();
}

bool PacketQueue::pop(Packet& entry) {
  LOG4CXX_TRACE(logger(), "pop");
  Common::ScopedLock guard(lock);
  if (terminated) return false;
  while (count == 0) {
    condition.Wait();
    if (terminated) return false;
  }
  const void* key = turns.front();
  turns.pop_front();
  auto found = lanes.find(key);
  Lane& lane = found->second;
  entry = std::move(lane.front());
  lane.pop_front();
  --count;
  if (lane.empty()) {
    lanes.erase(found);
  } else {
    turns.push_back(key);  // its next entry waits for the other lanes' turns
  }
  return true;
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
