// Key functions of zuvi's packet protocol, receiver and connection
// interfaces, so that their type information lives once, in zuvi.
#include "zuvi/connection.h"
#include "zuvi/packetprotocol.h"
#include "zuvi/packetreceiver.h"

namespace ZUVI {

IPacketProtocol::~IPacketProtocol() = default;
IPacketReceiver::~IPacketReceiver() = default;
IConnection::~IConnection() = default;

}  // namespace ZUVI
