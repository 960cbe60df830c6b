// ZUVI::PacketConnection: what the call machinery needs of a packet
// connection.
//
// Remote objects, requests and the packet factory reach their connection
// only through this class: send a packet and hand out the packet factory
// while the connection is open. The network connection of the connection
// layer implements it, and so can any other carrier of packets (tests join
// two cores in memory with one). A connection owns one PacketFactory, which
// holds the connection in turn; closing breaks that cycle by dropping the
// factory.
#ifndef ZUVI_SRC_CORE_PACKETCONNECTION_H_
#define ZUVI_SRC_CORE_PACKETCONNECTION_H_

#include "common/smartptr.h"
#include "zuvi/connection.h"
#include "zuvi/export.h"
#include "zuvi/packet.h"

namespace ZUVI {

class PacketFactory;

class ZUVI_EXPORT PacketConnection : public virtual IConnection {
 public:
  // Takes the packet over: writes or queues it, or releases it unsent when
  // the connection has closed.
  virtual void send(PacketPtr packet) = 0;
  // The connection's packet factory; null once the connection has closed.
  virtual Common::SmartPtr<PacketFactory> getPacketFactory() = 0;

 protected:
  ~PacketConnection() override;
};

}  // namespace ZUVI

#endif  // ZUVI_SRC_CORE_PACKETCONNECTION_H_
