// ZUVI::IPacketReceiver: cuts the byte stream of one connection into packets
// of one encoding. It keeps what it needs of a packet whose bytes have not
// all arrived between two calls; the packet under way itself lives in the
// connection's slot. One receiver per connection, called by one thread at a
// time (the connection's read callback, under the connection's lock).
#ifndef ZUVI_PACKETRECEIVER_H_
#define ZUVI_PACKETRECEIVER_H_

#include <cstddef>

#include "common/refcnt.h"
#include "zuvi/export.h"
#include "zuvi/packet.h"

namespace net {
class IReadDataStream;
}

namespace ZUVI {

class ZUVI_EXPORT IPacketReceiver : public virtual Common::IRefCnt {
 public:
  // Reads what the stream holds for the packet under way. `packet` is the
  // connection's slot, which owns the packet under way: null when none is,
  // in which case a newly begun packet is put into it. True when the packet
  // in the slot is complete; the caller then moves it out, leaving the slot
  // empty, before calling again. Throws on malformed input; the stream is out of step afterwards
  // and the connection must be closed.
  virtual bool receiveData(net::IReadDataStream* stream, PacketPtr& packet) = 0;
  // Hands out a further complete packet that was read with the last bytes;
  // false when there is none.
  virtual bool receiveNextPacket(PacketPtr& packet) = 0;

  // The message under way, for what the connection may hold: the bytes of
  // it received so far (0 when none has begun), its full length once the
  // encoding has announced it (0 until then, or when it never does), and
  // the most any message may take (the receiver's bound; 0: none known).
  struct Underway {
    std::size_t received = 0;
    std::size_t length = 0;
    std::size_t most = 0;
  };
  // By default nothing is known: the connection then reads without
  // budgeting the message.
  virtual Underway underway() const;

 protected:
  ~IPacketReceiver() override;
};

}  // namespace ZUVI

#endif  // ZUVI_PACKETRECEIVER_H_
