// Key functions of the interfaces that served objects, stubs and packets are
// reached through, so that their type information lives once, in zuvi.
#include "zuvi/core.h"
#include "zuvi/packet.h"
#include "zuvi/remoteobject.h"
#include "zuvi/remoterequest.h"
#include "zuvi/skeletonobject.h"

namespace ZUVI {

ISkeletonObject::~ISkeletonObject() = default;
ICore::~ICore() = default;
IRemoteObject::~IRemoteObject() = default;
IRemoteRequest::~IRemoteRequest() = default;
IPacket::~IPacket() = default;

}  // namespace ZUVI
