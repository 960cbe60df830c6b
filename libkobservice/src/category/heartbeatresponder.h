// KOBHeartbeatResponder: what the heartbeats of a subscribed client's
// callback object do to its category connection.
//
// The core's heartbeat monitor calls it after every heartbeat, one call at a
// time, on the heartbeat thread. A success resets the count of failures in a
// row; the fourth failure in a row lets the client go: the category
// connection drops its monitor (the false answer ends it), leaves the
// subscriber list of its category and is taken out of the core, so the
// client's further calls on it get -1 "object no longer exists". The
// responder holds the category connection until the monitor lets the
// responder go.
#ifndef LIBKOBSERVICE_SRC_CATEGORY_HEARTBEATRESPONDER_H_
#define LIBKOBSERVICE_SRC_CATEGORY_HEARTBEATRESPONDER_H_

#include "common/smartptr.h"
#include "zuvi/heartbeatmonitor.h"

class CategoryVCImpl;

class KOBHeartbeatResponder : public ZUVI::IHeartbeatMonitorCallback {
 public:
  // Failures in a row that are borne; the next one lets the client go.
  static constexpr int kFailuresBorne = 3;

  explicit KOBHeartbeatResponder(CategoryVCImpl* categoryConnection);

  void heartbeatSuccess(ZUVI::IObject* object, void* payload) override;
  bool heartbeatFail(ZUVI::IObject* object, void* payload) override;
  void heartbeatCancel(ZUVI::IObject* object, void* payload) override;

 protected:
  ~KOBHeartbeatResponder() override;

 private:
  int failCount = 0;  // only the heartbeat thread touches it
  Common::SmartPtr<CategoryVCImpl> categoryConnection;
};

#endif  // LIBKOBSERVICE_SRC_CATEGORY_HEARTBEATRESPONDER_H_
