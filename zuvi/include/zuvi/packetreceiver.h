// ZUVI::IPacketReceiver: cuts the byte stream of one connection into packets
// of one encoding. It keeps what it needs of a packet whose bytes have not
// all arrived between two calls; the packet under way itself lives in the
// connection's slot. One receiver per connection, called by one thread at a
// time (the connection's read callback, under the connection's lock).
#ifndef ZUVI_PACKETRECEIVER_H_
#define ZUVI_PACKETRECEIVER_H_

#include <cstddef>

#include "common/refcnt.h"
#include "zuvi/dispatchinfo.h"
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
  // While a message is being dropped (dropUnderway), `dropping` is set and
  // `received` counts the bytes of it read so far, none of them kept.
  struct Underway {
    std::size_t received = 0;
    std::size_t length = 0;
    std::size_t most = 0;
    bool dropping = false;
  };
  // By default nothing is known: the connection then reads without
  // budgeting the message.
  virtual Underway underway() const;

  // The dispatch header of the message under way (`packet` is the
  // connection's slot), read from what has arrived of it: false when that
  // does not hold the whole header, or the encoding cannot tell. Throws
  // nothing.
  virtual bool underwayHeader(const PacketPtr& packet, DispatchInfoHack& header);
  // Gives up the message under way: what it holds (the slot's packet
  // included) is let go, and the next receiveData calls read the rest of
  // its bytes through a small fixed scratch and drop them, completing no
  // packet until it has ended; the message after it is read as usual. False
  // when the encoding cannot find where the message ends (by default): the
  // connection must then be closed.
  virtual bool dropUnderway(PacketPtr& packet);

 protected:
  ~IPacketReceiver() override;
};

}  // namespace ZUVI

#endif  // ZUVI_PACKETRECEIVER_H_
