// ZUVI::IPacket: one packet of a packet encoding, outgoing (filled through
// its inserter) or incoming (read through its extractor). Its holder ends it
// with release, never with delete. A packet keeps its connection and core
// alive while it lives; both are null for a packet that only stores a record.
#ifndef ZUVI_PACKET_H_
#define ZUVI_PACKET_H_

#include <cstddef>

#include "zuvi/export.h"

namespace net {
class IWriteDataStream;
}

namespace ZUVI {

class ICore;
class IConnection;
class IPacketExtractor;
class IPacketInserter;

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
  virtual void release() = 0;
  // The bytes the packet takes on the wire once they are known (a received
  // packet once complete, one to send after its first commit), else 0.
  // Connections count their packets with it.
  virtual std::size_t getSize() { return 0; }

 protected:
  virtual ~IPacket();
};

}  // namespace ZUVI

#endif  // ZUVI_PACKET_H_
