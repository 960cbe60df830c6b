// ZUVI::ChildProcessFactory: the slave children of one core, and
// ZUVI::ChildProcess, one registered slave as its parent holds it.
//
// The factory serves a master object (MasterImpl) under its master name in
// the local object store and starts a listen service for it on the
// loopback interface, both with the first createProcess. Each child is
// started with the master's URI, the master name and a fresh process id in
// its environment; createProcess waits until the child's slave loop has
// registered under that id, and fails at once when the child cannot be
// started or as soon as its process ends without registering. The
// factory's lock guards only the core, the master and its service; the
// starts and waits run under the master's lock (see masterimpl.h). Lock order: the factory's lock, then the master's.
// Loggers "ZUVI.Core.ChildProcessFactory" and "ZUVI.ChildProcess".
#ifndef ZUVI_SRC_PROCESS_CHILDPROCESSFACTORY_H_
#define ZUVI_SRC_PROCESS_CHILDPROCESSFACTORY_H_

#include <string>

#include "common/lock.h"
#include "common/smartptr.h"
#include "zuvi/childprocess.h"
#include "zuvi/export.h"
#include "zuvi/internals/slavemaster.h"

namespace ZUVI {

class ChildProcess;
class ICore;
class IConnectionService;
class IObjectRegister;
class MasterImpl;
class ProcessEnd;

class ZUVI_EXPORT ChildProcessFactory : public IChildProcessFactory {
 public:
  ChildProcessFactory(ICore* core, const char* masterName);

  IChildProcess* createProcess(IProcessStartInfo* processStartInfo) override;
  // Closes the master's service, withdraws the master and lets go of the
  // core; running children are not stopped. A second call finds nothing
  // left. Afterwards every operation of the factory and of its children
  // throws InvalidUseException "core was already deinitialized".
  void terminate();

  // Sends the child's slave `terminate` and waits until it has
  // unregistered (ChildProcess::close).
  void onChildProcessClose(ChildProcess* child);
  // The core, or InvalidUseException once terminated.
  Common::SmartPtr<ICore> requireCore();

 protected:
  ~ChildProcessFactory() override;

 private:
  struct Master {
    Common::SmartPtr<ICore> core;
    Common::SmartPtr<MasterImpl> master;
    Common::SmartPtr<IConnectionService> service;
  };

  // The master and its service, made when there is none yet; throws once
  // terminated.
  Master startupMaster();
  // The master as it is; throws once terminated.
  Master currentMaster();
  // Starts the child detached with the master's variables, its end watched
  // through `end`; false (logged) when it could not be started.
  bool startNewProcess(IProcessStartInfo* startInfo, const char* masterURI, const char* masterName,
                       const char* procId, ProcessEnd* end);

  Common::Lock lock;
  Common::SmartPtr<ICore> core;  // null after terminate
  const std::string masterName;
  Common::SmartPtr<MasterImpl> master;
  Common::SmartPtr<IConnectionService> service;
};

class ZUVI_EXPORT ChildProcess : public IChildProcess {
 public:
  ChildProcess(ICore* core, ChildProcessFactory* factory, SlaveMaster::ISlave* slave,
               const std::wstring& processId);

  IObjectRegister* getObjectRegister() override;
  void close() override;

  SlaveMaster::ISlave* getSlave() const { return slave.get(); }
  const std::wstring& getProcessId() const { return processId; }

 protected:
  ~ChildProcess() override;

 private:
  const Common::SmartPtr<ICore> core;
  const Common::SmartPtr<ChildProcessFactory> factory;
  const Common::SmartPtr<SlaveMaster::ISlave> slave;
  const std::wstring processId;
  Common::Lock lock;                                 // guards objectRegister
  Common::SmartPtr<IObjectRegister> objectRegister;  // looked up on first use
};

}  // namespace ZUVI

#endif  // ZUVI_SRC_PROCESS_CHILDPROCESSFACTORY_H_
