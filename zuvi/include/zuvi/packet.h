// ZUVI::IPacket: one packet of a packet encoding, outgoing (filled through
// its inserter) or incoming (read through its extractor), and ZUVI::PacketPtr,
// the one owner of a packet.
//
// A packet has exactly one owner at a time, and ownership moves with the
// packet from the protocol that makes it (or the receiver that reads it)
// through the connection or the dispatcher to whoever is done with it. A
// PacketPtr carries it: it ends the packet with the encoding's release (a
// binary packet's buffers go back to its protocol's pool under the pool's
// lock, a large body's through the process's freeing thread) when it goes
// out of scope, on every path, so nothing releases a packet by hand. It is a plain
// pointer in size: moving it allocates nothing and counts nothing. A packet
// keeps its connection and core alive while it lives; both are null for a
// packet that only stores a record.
#ifndef ZUVI_PACKET_H_
#define ZUVI_PACKET_H_

#include <cstddef>
#include <memory>

#include "zuvi/export.h"

namespace net {
class IWriteDataStream;
}

namespace ZUVI {

class ICore;
class IConnection;
class IPacketExtractor;
class IPacketInserter;
struct PacketRelease;

class ZUVI_EXPORT IPacket {
 public:
  virtual IConnection* getConnection() = 0;
  virtual ICore* getCore() = 0;
  virtual IPacketExtractor& getPacketExtractor() = 0;
  virtual IPacketInserter& getPacketInserter() = 0;
  // Writes what the stream takes; true once every byte is written.
  virtual bool commit(net::IWriteDataStream* stream) = 0;
  // True when call headers name methods by id, false by name.
  virtual bool usesMethodIds() = 0;
  // The bytes the packet takes on the wire once they are known (a received
  // packet once complete, one to send after its first commit), else 0.
  // Connections count their packets with it.
  virtual std::size_t getSize() { return 0; }

 protected:
  friend struct PacketRelease;
  // Ends the packet: its resources go back where they came from and the
  // object is freed. Called by PacketRelease alone; must not throw.
  virtual void release() = 0;
  virtual ~IPacket();
};

// The deleter of PacketPtr: ends a packet with its release.
struct PacketRelease {
  void operator()(IPacket* packet) const noexcept { packet->release(); }
};

// The owner of one packet (of IPacket or of an encoding's own packet type).
template <class T = IPacket>
using OwnedPacket = std::unique_ptr<T, PacketRelease>;
using PacketPtr = OwnedPacket<IPacket>;

}  // namespace ZUVI

#endif  // ZUVI_PACKET_H_
