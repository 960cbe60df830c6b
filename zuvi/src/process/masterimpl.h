// ZUVI::MasterImpl: the master object a parent serves for its slave
// children ("SlaveDriver"), with the waits of the child process factory.
//
// registerSlave and unregisterSlave arrive on dispatcher threads and enter
// or remove a slave under its process id; the factory waits, with the
// master's lock held, until the slave it started has registered (or its
// process has ended) or until the one it closed has unregistered. The lock
// guards the slaves and the ids whose registration wait expired; every
// change broadcasts, and each waiter looks for its own id. The await
// members and getSlave expect the caller to hold the lock (getLock); the
// waits give it up while they sleep.
// A slave is unregistered only over the connection it registered on.
// Logger "ZUVI.Core.MasterImpl".
#ifndef ZUVI_SRC_PROCESS_MASTERIMPL_H_
#define ZUVI_SRC_PROCESS_MASTERIMPL_H_

#include <map>
#include <set>
#include <string>

#include "common/conditionvariable.h"
#include "common/lock.h"
#include "common/smartptr.h"
#include "zuvi/connection.h"
#include "zuvi/export.h"
#include "zuvi/internals/slavemaster.h"

namespace ZUVI {

class ProcessEnd;

class ZUVI_EXPORT MasterImpl : public SlaveMaster::MasterSkeleton {
 public:
  // How often a registration wait looks whether its child has ended.
  static constexpr int kEndCheckMs = 20;

  MasterImpl();

  // Enters `slave` (a null slave as null) under `slaveId`. InternalException
  // "wait for slave registration was abandoned" for an id whose wait has
  // expired (the id is forgotten), "registerSlave: duplicate id '<id>'
  // found" for an id already there (the first slave stays).
  void registerSlave(SlaveMaster::ISlave* slave, const wchar_t* slaveId) override;
  // Removes the slave of `slaveId`; an unknown id is only logged (WARN).
  // InternalException when the call comes over another connection than
  // the registration did (the slave stays).
  void unregisterSlave(const wchar_t* slaveId) override;

  Common::Lock& getLock() { return lock; }
  // The registered slave of `id`, a new reference; TimeOutException "timeout
  // while waiting for child process to register" once `timeoutMs` has
  // passed, RuntimeException "child process ended before it registered" as
  // soon as `child` (when given and watched) has ended without registering,
  // looked at every kEndCheckMs; either way the id is remembered as timed
  // out. Lock held.
  Common::SmartPtr<SlaveMaster::ISlave> awaitSlaveRegistered(const wchar_t* id,
                                                             const int& timeoutMs,
                                                             const ProcessEnd* child = nullptr);
  // Returns once `id` has no slave; TimeOutException "timeout while waiting
  // for child process to unregister" after `timeoutMs`. Lock held.
  void awaitSlaveUnregistered(const wchar_t* id, const int& timeoutMs);
  // The slave entered under exactly `id`, or null. Lock held.
  SlaveMaster::ISlave* getSlave(const wchar_t* id) const;

 protected:
  ~MasterImpl() override;

 private:
  struct Registration {
    Common::SmartPtr<SlaveMaster::ISlave> slave;
    // The connection registerSlave came in on (null for a call made in
    // this process).
    Common::SmartPtr<IConnection> connection;
  };

  Common::Lock lock;
  Common::ConditionVariable changed;
  std::map<std::wstring, Registration> slaves;
  std::set<std::wstring> timedOut;
};

}  // namespace ZUVI

#endif  // ZUVI_SRC_PROCESS_MASTERIMPL_H_
