// What the core needs of the child-process services: the process manager
// and the child process factory it makes when it is built and ends at
// shut-down, and the slave loop object that ICore::run runs. Starting
// children, the master object and the master/slave interfaces belong to the
// child-process layer, which builds on these classes.
#ifndef ZUVI_SRC_CHILDPROCESSES_H_
#define ZUVI_SRC_CHILDPROCESSES_H_

#include <string>

#include "common/lock.h"
#include "common/smartptr.h"
#include "zuvi/childprocess.h"
#include "zuvi/core.h"
#include "zuvi/export.h"

namespace ZUVI {

// Logger "ZUVI.ChildProcess".
class ZUVI_EXPORT ProcessManager : public IProcessManager {
 public:
  explicit ProcessManager(ICore* core);
  // Lets go of the core; a second call only logs.
  void shutdown() override;

 protected:
  ~ProcessManager() override;

 private:
  Common::SmartPtr<ICore> core;  // lock
  Common::Lock lock;
};

// Logger "ZUVI.ChildProcess".
class ZUVI_EXPORT ChildProcessFactory : public IChildProcessFactory {
 public:
  ChildProcessFactory(ICore* core, const char* masterName);
  // Withdraws the master object (none yet) and lets go of the core; a
  // second call finds nothing left.
  void terminate();

 protected:
  ~ChildProcessFactory() override;

 private:
  Common::SmartPtr<ICore> core;  // lock
  std::string masterName;
  Common::Lock lock;
};

// The slave loop of a child program. Logger "ZUVI.BaseSlave".
class ZUVI_EXPORT BaseSlave : public virtual Common::IRefCnt {
 public:
  // Reads "JYX_MASTER_URI", "JYX_MASTER_NAME" and "JYX_PROCID".
  BaseSlave(ICore* core, ISlaveProcess* slaveProcess);
  // The loop's exit code: -4 when looking the master up fails, 0 when no
  // master of that name exists, -3 when the loop ends with an exception.
  int run();

 protected:
  ~BaseSlave() override;

 private:
  std::string masterURI;
  std::string masterName;
  std::string processId;
  Common::SmartPtr<ICore> core;
  Common::SmartPtr<ISlaveProcess> slaveProcess;
};

}  // namespace ZUVI

#endif  // ZUVI_SRC_CHILDPROCESSES_H_
