// ZUVI::FlowControl: the bounds of one connection against a peer that sends
// more than this side serves, or never reads what this side answers.
//
// Two things are counted per connection: the received packets handed to the
// packet dispatcher and not finished yet (each holds a DispatchCredit until
// its dispatch entry is done with), and the packets waiting in the
// connection's write queue, each by packets and by bytes. While either is at
// its bound the connection holds its channel's reading (check answers
// kHeld, and the network module stops reading: the peer's sending stalls);
// it reads again once both have fallen to half their bounds. A connection
// held for longer than its patience (the invocation time-out) is to be
// closed by its owner (kExpired). A packet larger than a bound is taken
// whole; the connection is held after it.
//
// Thread-safe: the counters are atomic (the reactor thread reads them,
// dispatcher threads return credits, senders queue); the channel, woken
// when a returned credit lets reading resume, is kept under the object's
// own lock, taken after any other lock.
#ifndef ZUVI_SRC_CONNECTION_FLOWCONTROL_H_
#define ZUVI_SRC_CONNECTION_FLOWCONTROL_H_

#include <atomic>
#include <cstddef>
#include <string>

#include "common/lock.h"
#include "common/refcnt.h"
#include "common/smartptr.h"
#include "common/time.h"
#include "dispatch/packetqueue.h"
#include "ferrox2/channel.h"
#include "zuvi/export.h"

namespace ZUVI {

class ZUVI_EXPORT FlowControl : public Common::IRefCnt {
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

  enum class Reading { kOn, kHeld, kExpired };

  // `channel` is woken when reading may resume; patienceMs (0 or less: no
  // limit) is how long the connection may stay held.
  FlowControl(net::IChannel* channel, int patienceMs, Bound inbound = kInbound,
              Bound queued = kQueued);

  // A received packet of `bytes` goes to the dispatcher: it counts until the
  // returned credit is let go.
  Common::SmartPtr<DispatchCredit> admit(std::size_t bytes);
  // A packet of `bytes` entered, or left, the write queue.
  void queued(std::size_t bytes);
  void dequeued(std::size_t bytes);

  // Whether the channel may be read now (the reactor thread asks on every
  // pass).
  Reading check();
  // True while a count is at its bound.
  bool atBound() const;
  // The counts, for log lines: "N calls (B bytes) in service, M packets
  // (C bytes) to write".
  std::string describe() const;

  // The connection has closed: calls not started yet are abandoned, and
  // the channel is let go.
  void close();
  bool isClosed() const { return closed.load(std::memory_order_acquire); }

 protected:
  ~FlowControl() override;

 private:
  class Credit;
  void release(std::size_t bytes);
  bool belowHalf() const;

  const Bound inboundBound;
  const Bound queuedBound;
  const std::int64_t patienceMicros;
  std::atomic<std::size_t> inPackets{0};
  std::atomic<std::size_t> inBytes{0};
  std::atomic<std::size_t> outPackets{0};
  std::atomic<std::size_t> outBytes{0};
  std::atomic<bool> held{false};
  std::atomic<bool> closed{false};
  Common::Time heldSince;  // the reactor thread's
  Common::Lock lock;
  Common::SmartPtr<net::IChannel> channel;  // lock
};

}  // namespace ZUVI

#endif  // ZUVI_SRC_CONNECTION_FLOWCONTROL_H_
