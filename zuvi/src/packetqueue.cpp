// ZUVI::PacketQueue: the blocking queue between connections, the packet
// handler and the dispatcher threads.
#include "packetqueue.h"

#include <log4cxx/logger.h>

#include "zuvi/packet.h"

namespace ZUVI {

namespace {

log4cxx::LoggerPtr logger() {
  static log4cxx::LoggerPtr instance = log4cxx::Logger::getLogger("ZUVI.Core.PacketQueue");
  return instance;
}

}  // namespace

PacketQueue::PacketQueue() : condition(lock), terminated(false) {}

PacketQueue::~PacketQueue() {
  for (Packet& entry : packets) {
    if (entry.packet != nullptr) entry.packet->release();
  }
}

void PacketQueue::push(const Packet& entry) {
  LOG4CXX_TRACE(logger(), "push");
  {
    Common::ScopedLock guard(lock);
    packets.push_back(entry);
  }
  // Signalled after the lock is let go, so the woken thread does not block
  // on it at once; a waiter tests the queue again before it waits.
  condition.Signal();
}

bool PacketQueue::pop(Packet& entry) {
  LOG4CXX_TRACE(logger(), "pop");
  Common::ScopedLock guard(lock);
  if (terminated) return false;
  while (packets.empty()) {
    condition.Wait();
    if (terminated) return false;
  }
  entry = packets.front();
  packets.pop_front();
  return true;
}

void PacketQueue::terminate() {
  LOG4CXX_TRACE(logger(), "terminate");
  Common::ScopedLock guard(lock);
  terminated = true;
  condition.Broadcast();
}

}  // namespace ZUVI
