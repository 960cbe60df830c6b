// ZUVI::FlowControl: per-connection bounds and the reading they allow.
#include "connection/flowcontrol.h"

namespace ZUVI {

// The credit of one received packet: returned when the last copy of its
// dispatch entry goes.
class FlowControl::Credit : public DispatchCredit {
 public:
  Credit(FlowControl* owner, std::size_t size) : flow(owner), bytes(size) {}
  bool abandoned() const override { return flow->isClosed(); }

 protected:
  ~Credit() override { flow->release(bytes); }

 private:
  Common::SmartPtr<FlowControl> flow;
  std::size_t bytes;
};

FlowControl::FlowControl(net::IChannel* netChannel, int patienceMs, Bound inbound, Bound queued)
    : inboundBound(inbound),
      queuedBound(queued),
      patienceMicros(patienceMs > 0 ? std::int64_t(patienceMs) * 1000 : 0),
      channel(netChannel) {}

FlowControl::~FlowControl() = default;

Common::SmartPtr<DispatchCredit> FlowControl::admit(std::size_t bytes) {
  inPackets.fetch_add(1);
  inBytes.fetch_add(bytes);
  return new Credit(this, bytes);
}

void FlowControl::release(std::size_t bytes) {
  inPackets.fetch_sub(1);
  inBytes.fetch_sub(bytes);
  // Reading resumes at the reactor's next pass; wake it rather than wait
  // for its tick.
  if (held.load() && belowHalf()) {
    Common::SmartPtr<net::IChannel> waking;
    {
      Common::ScopedLock guard(lock);
      waking = channel;
    }
    if (waking) waking->refresh();
  }
}

void FlowControl::queued(std::size_t bytes) {
  outPackets.fetch_add(1);
  outBytes.fetch_add(bytes);
}

void FlowControl::dequeued(std::size_t bytes) {
  outPackets.fetch_sub(1);
  outBytes.fetch_sub(bytes);
}

bool FlowControl::atBound() const {
  return inPackets.load() >= inboundBound.packets || inBytes.load() >= inboundBound.bytes ||
         outPackets.load() >= queuedBound.packets || outBytes.load() >= queuedBound.bytes;
}

bool FlowControl::belowHalf() const {
  return inPackets.load() <= inboundBound.packets / 2 && inBytes.load() <= inboundBound.bytes / 2 &&
         outPackets.load() <= queuedBound.packets / 2 && outBytes.load() <= queuedBound.bytes / 2;
}

FlowControl::Reading FlowControl::check() {
  if (!held.load()) {
    if (!atBound()) return Reading::kOn;
    // Held from now: set before the counts are looked at again, so that a
    // credit returned meanwhile either is seen here or sees the hold and
    // wakes the reactor.
    held.store(true);
    if (belowHalf()) {
      held.store(false);
      return Reading::kOn;
    }
    heldSince = Common::Time::Now();
    return Reading::kHeld;
  }
  if (belowHalf()) {
    held.store(false);
    return Reading::kOn;
  }
  if (patienceMicros > 0 && Common::Time::Now() - heldSince > patienceMicros) {
    return Reading::kExpired;
  }
  return Reading::kHeld;
}

std::string FlowControl::describe() const {
  return std::to_string(inPackets.load()) + " calls (" + std::to_string(inBytes.load()) +
         " bytes) in service, " + std::to_string(outPackets.load()) + " packets (" +
         std::to_string(outBytes.load()) + " bytes) to write";
}

void FlowControl::close() {
  closed.store(true, std::memory_order_release);
  Common::SmartPtr<net::IChannel> dropped;  // let go after the lock
  Common::ScopedLock guard(lock);
  dropped.swap(channel);
}

}  // namespace ZUVI
