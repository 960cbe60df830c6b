// The child-process services as the core hands them out: the process
// manager, the child process factory and the slave process of a program
// that runs as a child. The core makes the first two when it is built and
// ends them at shut-down; ICore::run runs a slave process.
#ifndef ZUVI_CHILDPROCESS_H_
#define ZUVI_CHILDPROCESS_H_

#include "common/refcnt.h"
#include "zuvi/export.h"

namespace ZUVI {

class ICore;

// A child process started through the process manager.
class ZUVI_EXPORT ISpawnedProcess : public virtual Common::IRefCnt {
 public:
  // The cookie fixed when the child was spawned; owned by the object.
  virtual const char* getCookie() = 0;

 protected:
  ~ISpawnedProcess() override;
};

class ZUVI_EXPORT IProcessManager : public virtual Common::IRefCnt {
 public:
  // Lets go of every spawned process (the processes keep running) and of
  // the register service. Called by the core's shut-down.
  virtual void shutdown() = 0;

 protected:
  ~IProcessManager() override;
};

class ZUVI_EXPORT IChildProcessFactory : public virtual Common::IRefCnt {
 protected:
  ~IChildProcessFactory() override;
};

// Implemented by the application of a child program (ICore::run).
class ZUVI_EXPORT ISlaveProcess : public virtual Common::IRefCnt {
 public:
  virtual void onStarted(ICore* core) = 0;
  virtual void onStopped(ICore* core) = 0;
  virtual void onMasterAlive() = 0;
  virtual void onMasterLost() = 0;

 protected:
  ~ISlaveProcess() override;
};

}  // namespace ZUVI

#endif  // ZUVI_CHILDPROCESS_H_
