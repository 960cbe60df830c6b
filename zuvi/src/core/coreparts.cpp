// The key functions of the core's member interfaces (see coreparts.h). The
// members themselves are made where the layers are wired together
// (../wiring.cpp).
#include "core/coreparts.h"

namespace ZUVI {

ConnectionStoreBase::~ConnectionStoreBase() = default;
HeartbeatMonitorThreadBase::~HeartbeatMonitorThreadBase() = default;

}  // namespace ZUVI
