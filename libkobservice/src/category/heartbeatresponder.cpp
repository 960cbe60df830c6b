// The heartbeat responder of a subscribed category connection.
#include "category/heartbeatresponder.h"

#include "appdb/applicationdbimpl.h"
#include "appdb/operationfailure.h"
#include "category/categoryvcimpl.h"

KOBHeartbeatResponder::KOBHeartbeatResponder(CategoryVCImpl* watched)
    : categoryConnection(watched) {}

KOBHeartbeatResponder::~KOBHeartbeatResponder() = default;

void KOBHeartbeatResponder::heartbeatSuccess(ZUVI::IObject*, void*) {
  // Logs only when a streak of failures ends, not on every success.
  if (failCount != 0) LOG4CXX_INFO(applicationdb::Logger(), "Resetting heartbeat fail count to 0");
  failCount = 0;
}

bool KOBHeartbeatResponder::heartbeatFail(ZUVI::IObject*, void*) {
  // With kFailuresBorne at 3, failures one to three return true and keep the monitor. The fourth
  // in a row goes on to let the client go.
  if (++failCount <= kFailuresBorne) return true;
  // Dropping the monitor first is paired with the false answer below, which ends the monitor's
  // calls.
  categoryConnection->DropHeartbeatMonitor();
  categoryConnection->LeaveSubscription();
  categoryConnection->Deactivate();
  return false;
}

void KOBHeartbeatResponder::heartbeatCancel(ZUVI::IObject*, void*) {}
