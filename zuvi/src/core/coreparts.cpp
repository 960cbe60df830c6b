// The key functions of the core's member interfaces (see coreparts.h). The
// members themselves are made where the layers are wired together
// (../wiring.cpp).
#include "core/coreparts.h"

namespace ZUVI {

PacketDispatcher::~PacketDispatcher() = default;
ConnectionStoreBase::~ConnectionStoreBase() = default;
HeartbeatMonitorThreadBase::~HeartbeatMonitorThreadBase() = default;
ChildProcessesBase::~ChildProcessesBase() = default;

}  // namespace ZUVI
