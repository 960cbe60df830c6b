// Child processes: programs that a core starts and that register back with
// it.
//
// Two ways exist. The process manager (ICore::getProcessManager) starts a
// child that offers its connection at this process's gateway under a
// cookie (the child calls ICore::registerAtGateway); a resource resolver
// parks a client's request for the child with IResolveResult::acceptSpawned
// until it does. The child process factory (ICore::getChildProcessFactory)
// starts a slave: a child whose program calls ICore::run with its
// ISlaveProcess, registers with this process's master object and ends when
// the master closes it or is lost; createProcess returns once the slave has
// registered.
//
// Children are started detached: nothing waits for them, and they keep
// running when the core that started them shuts down. The application
// describes a start through IProcessStartInfo.
#ifndef ZUVI_CHILDPROCESS_H_
#define ZUVI_CHILDPROCESS_H_

#include <cstddef>

#include "common/refcnt.h"
#include "zuvi/export.h"

namespace ZUVI {

class ICore;
class IObjectRegister;

// What to start, implemented by the application. Argument 0 is the program
// (a path; no search is made) and is passed on as the child's argument 0.
// The environment starts as a copy of this process's or empty; the changes
// are applied in index order, then the variables that tell the child its
// parent are set over them. A null text, no argument at all, or a name or
// value the environment cannot hold ('=' in a name, an empty name) fails
// the start with "Invalid argument".
class ZUVI_EXPORT IProcessStartInfo : public virtual Common::IRefCnt {
 public:
  // Edit modes of an environment change; any other value sets.
  static constexpr int kPrepend = 0;
  static constexpr int kAppend = 2;

  virtual std::size_t getArgumentCount() const = 0;
  virtual const char* getArgument(std::size_t index) const = 0;
  virtual bool inheritEnvironment() const = 0;
  virtual std::size_t getEnvironmentCount() const = 0;
  virtual const char* getEnvironmentName(std::size_t index) const = 0;
  virtual const char* getEnvironmentValue(std::size_t index) const = 0;
  // kPrepend or kAppend joins the value to a ':'-separated list; any other
  // mode sets the variable to the value.
  virtual int getEnvironmentMode(std::size_t index) const = 0;

 protected:
  ~IProcessStartInfo() override;
};

// A child started through the process manager.
class ZUVI_EXPORT ISpawnedProcess : public virtual Common::IRefCnt {
 public:
  // The cookie fixed when the child was spawned, under which it offers its
  // connection; owned by the object.
  virtual const char* getCookie() = 0;

 protected:
  ~ISpawnedProcess() override;
};

class ZUVI_EXPORT IProcessManager : public virtual Common::IRefCnt {
 public:
  // Starts a child that is told this process's register service and a
  // cookie of its own ("_ZUVI_REGISTER_SERVER", "_ZUVI_REGISTER_COOKIE").
  // The returned object carries no reference for the caller (the manager
  // keeps one until shutdown). A start that fails is logged, not thrown:
  // the object is returned all the same. InvalidUseException for a null
  // argument and after shutdown.
  virtual ISpawnedProcess* spawnProcess(IProcessStartInfo* startInfo) = 0;
  // Lets go of every spawned process (the processes keep running) and
  // closes the register service. Called by the core's shut-down.
  virtual void shutdown() = 0;

 protected:
  ~IProcessManager() override;
};

// A slave child that has registered with this process's master.
class ZUVI_EXPORT IChildProcess : public virtual Common::IRefCnt {
 public:
  // The child's object store, reached over the connection it registered
  // on; looked up once and kept (no reference for the caller).
  virtual IObjectRegister* getObjectRegister() = 0;
  // Tells the slave to terminate and waits until it has unregistered;
  // TimeOutException after SlaveUnregisterTimeout.
  virtual void close() = 0;

 protected:
  ~IChildProcess() override;
};

class ZUVI_EXPORT IChildProcessFactory : public virtual Common::IRefCnt {
 public:
  // Starts a slave ("JYX_MASTER_URI", "JYX_MASTER_NAME", "JYX_PROCID" tell
  // it the master) and returns it once it has registered; the caller takes
  // the first reference. TimeOutException when it has not registered
  // within SlaveRegisterTimeout; RuntimeException when it could not be
  // started ("child process could not be started") or its process ended
  // before it registered ("child process ended before it registered");
  // InvalidUseException for a null argument and once the core is shut down.
  virtual IChildProcess* createProcess(IProcessStartInfo* processStartInfo) = 0;

 protected:
  ~IChildProcessFactory() override;
};

// Implemented by the application of a slave program (ICore::run).
class ZUVI_EXPORT ISlaveProcess : public virtual Common::IRefCnt {
 public:
  // The master was found, before registering with it.
  virtual void onStarted(ICore* core) = 0;
  // The loop ended: terminated by the master, master lost, or registration
  // failed.
  virtual void onStopped(ICore* core) = 0;
  // A heartbeat to the master succeeded (heartbeat thread).
  virtual void onMasterAlive() = 0;
  // A heartbeat to the master failed; the loop ends (heartbeat thread).
  virtual void onMasterLost() = 0;

 protected:
  ~ISlaveProcess() override;
};

}  // namespace ZUVI

#endif  // ZUVI_CHILDPROCESS_H_
