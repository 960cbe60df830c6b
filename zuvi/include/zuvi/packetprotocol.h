// ZUVI::IPacketProtocol: one encoding of packets ("binary", "json"). It makes
// the outgoing packets and the per-connection receivers of that encoding and
// stores records into byte vectors and loads them back.
//
// The core makes one protocol per enabled encoding and the connection store
// registers it under getName(); a connection whose handshake agreed on that
// name makes and reads every packet through it. A protocol is shared by all
// connections of its core and is called from several threads at once.
// Packets it makes come owned by a ZUVI::PacketPtr; receivers start without
// references and are held in a Common::SmartPtr.
#ifndef ZUVI_PACKETPROTOCOL_H_
#define ZUVI_PACKETPROTOCOL_H_

#include <vector>

#include "common/refcnt.h"
#include "zuvi/export.h"
#include "zuvi/packet.h"

namespace ZUVI {

class IConnection;
class IPacketReceiver;
class IRecord;

class ZUVI_EXPORT IPacketProtocol : public virtual Common::IRefCnt {
 public:
  // The encoding's name, zero-terminated, valid while the protocol lives.
  virtual const char* getName() = 0;
  // A new outgoing packet for `connection`, which may be null (a packet that
  // is only stored).
  virtual PacketPtr createOutPacket(IConnection* connection) = 0;
  // A new receiver for the byte stream of `connection`; count 0.
  virtual IPacketReceiver* createPacketReceiver(IConnection* connection) = 0;
  // Adds the record's encoding to `out` without removing what it held (the
  // binary encoding appends, the JSON encoding puts its text in front).
  virtual void storeRecord(const IRecord* record, std::vector<unsigned char>& out) = 0;
  // Loads the record from the bytes that storeRecord produced; `in` is
  // neither modified nor kept.
  virtual void loadRecord(IRecord* record, const std::vector<unsigned char>& in) = 0;

 protected:
  ~IPacketProtocol() override;
};

}  // namespace ZUVI

#endif  // ZUVI_PACKETPROTOCOL_H_
