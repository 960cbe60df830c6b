// ZUVI::Packet and ZUVI::PacketQueue: received packets on their way from a
// connection to the thread that dispatches them.
//
// A queue is a lock, a condition variable and a double-ended queue. pop
// blocks until an entry is there or the queue is terminated; termination
// wins over entries still queued, which are released with the queue.
// Logger "ZUVI.Core.PacketQueue".
#ifndef ZUVI_SRC_PACKETQUEUE_H_
#define ZUVI_SRC_PACKETQUEUE_H_

#include <deque>

#include "common/conditionvariable.h"
#include "common/lock.h"
#include "common/smartptr.h"
#include "packetfactory.h"
#include "zuvi/dispatchinfo.h"
#include "zuvi/export.h"

namespace ZUVI {

class IPacket;

// The queued dispatch entry of one received packet. The packet itself is
// not counted: whoever finishes the entry releases it.
struct ZUVI_EXPORT Packet {
  IPacket* packet = nullptr;
  Common::SmartPtr<IDispatchContext> context;
  DispatchInfoHack header;  // filled by the packet handler
};

class ZUVI_EXPORT PacketQueue {
 public:
  PacketQueue();
  // Releases the packets of entries still queued.
  ~PacketQueue();
  PacketQueue(const PacketQueue&) = delete;
  PacketQueue& operator=(const PacketQueue&) = delete;

  // Appends a copy (also after termination).
  void push(const Packet& entry);
  // Copies the front entry out and removes it; false once terminated.
  bool pop(Packet& entry);
  // Wakes every waiter; pop returns false from now on.
  void terminate();

 private:
  Common::Lock lock;
  Common::ConditionVariable condition;
  std::deque<Packet> packets;  // lock
  bool terminated;             // lock
};

}  // namespace ZUVI

#endif  // ZUVI_SRC_PACKETQUEUE_H_
