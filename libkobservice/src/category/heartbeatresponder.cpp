// The heartbeat responder of a subscribed category connection.
#include "category/heartbeatresponder.h"

#include "appdb/applicationdbimpl.h"
#include "category/categoryvcimpl.h"
#include "appdb/operationfailure.h"

KOBHeartbeatResponder::KOBHeartbeatResponder(CategoryVCImpl* watched)
    : categoryConnection(watched) {}

KOBHeartbeatResponder::~KOBHeartbeatResponder() = default;

void KOBHeartbeatResponder::heartbeatSuccess(ZUVI::IObject*, void*) {
  if (failCount != 0) LOG4CXX_INFO(applicationdb::Logger(), "Resetting heartbeat fail count to 0");
  failCount = 0;
}

bool KOBHeartbeatResponder::heartbeatFail(ZUVI::IObject*, void*) {
  if (++failCount <= kFailuresBorne) return true;
  categoryConnection->DropHeartbeatMonitor();
  categoryConnection->Owner().RemoveSubscriber(categoryConnection->CategoryName(),
                                               categoryConnection.get());
  categoryConnection->Deactivate();
  return false;
}

void KOBHeartbeatResponder::heartbeatCancel(ZUVI::IObject*, void*) {}
