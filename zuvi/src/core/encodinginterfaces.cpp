// Key functions of the interfaces every packet encoding implements for the
// core, the packet protocol and its receivers, so that their type
// information lives once, in zuvi.
#include "zuvi/packetprotocol.h"
#include "zuvi/packetreceiver.h"

namespace ZUVI {

IPacketProtocol::~IPacketProtocol() = default;
IPacketReceiver::~IPacketReceiver() = default;
IPacketReceiver::Underway IPacketReceiver::underway() const { return {}; }
bool IPacketReceiver::underwayHeader(const PacketPtr&, DispatchInfoHack&) { return false; }
bool IPacketReceiver::dropUnderway(PacketPtr&) { return false; }

}  // namespace ZUVI
