// ZUVI::BaseSlave: the slave loop of a child program, run by ICore::run.
//
// It finds the master that the environment names ("JYX_MASTER_URI",
// "JYX_MASTER_NAME"), registers itself with it under "JYX_PROCID", watches
// it with heartbeats and blocks until the master tells it to terminate or
// a heartbeat fails. Three threads meet here: the application's in run, a
// dispatcher thread in terminate and the heartbeat thread in the monitor
// callbacks. The lock guards the two flags and the exit code; run never
// holds it while it calls out (cancelling the monitor waits for a
// heartbeat whose heartbeatFail takes the lock). Logger "ZUVI.BaseSlave".
#ifndef ZUVI_SRC_PROCESS_BASESLAVE_H_
#define ZUVI_SRC_PROCESS_BASESLAVE_H_

#include <string>

#include "common/conditionvariable.h"
#include "common/lock.h"
#include "common/smartptr.h"
#include "zuvi/childprocess.h"
#include "zuvi/export.h"
#include "zuvi/heartbeatmonitor.h"
#include "zuvi/internals/slavemaster.h"

namespace ZUVI {

class ZUVI_EXPORT BaseSlave : public SlaveMaster::SlaveSkeleton, public IHeartbeatMonitorCallback {
 public:
  // The loop's results.
  static constexpr int kTerminated = 0;      // unregistered
  static constexpr int kMasterLost = -2;     // a heartbeat to the master failed
  static constexpr int kFailed = -3;         // no master under its name, or an exception
                                             // other than the registration's
  static constexpr int kNotRegistered = -4;  // registerSlave failed

  // Reads the three variables (unset ones as empty texts).
  BaseSlave(ICore* core, ISlaveProcess* slaveProcess);

  // The loop; returns one of the results above. Called once.
  int run();

  // Slave method 2 (one-way): ends the wait of run.
  void terminate() override;

  void heartbeatSuccess(IObject* object, void* payload) override;
  // Tells the application, ends the wait of run with kMasterLost and stops
  // the monitor.
  bool heartbeatFail(IObject* object, void* payload) override;
  void heartbeatCancel(IObject* object, void* payload) override;

 protected:
  ~BaseSlave() override;

 private:
  // Registered and watched: waits for the end and unregisters unless the
  // master was lost.
  void awaitTermination(SlaveMaster::IMaster* master, IRemoteObject* remote,
                        const std::wstring& id);
  int result();

  const std::string masterURI;
  const std::string masterName;
  const std::string processId;
  const Common::SmartPtr<ICore> core;
  const Common::SmartPtr<ISlaveProcess> slaveProcess;
  Common::SmartPtr<IHeartbeatMonitor> monitor;  // run's thread only
  Common::Lock lock;
  Common::ConditionVariable condition;
  bool terminated = false;     // lock
  bool masterLost = false;     // lock
  int exitCode = kTerminated;  // lock
};

}  // namespace ZUVI

#endif  // ZUVI_SRC_PROCESS_BASESLAVE_H_
