// ZUVI::ProcessManager: the children of one core that offer their
// connections back at its gateway, and ZUVI::SpawnedProcess, one such
// child.
//
// The manager starts a register service (a listen service on the loopback
// interface, port chosen by the system) with its first child and hands
// every child the service's URI and a cookie of its own; the core's
// handshake thread joins a request parked under the cookie with the child's
// connection. The manager's lock guards the core, the map of children and
// the register service; a child is started after it is let go. Lock order:
// manager, then a spawned process's own lock, then the connection store's.
// Loggers "ZUVI.Core.ProcessManager" and "ZUVI.Core.SpawnedProcess".
#ifndef ZUVI_SRC_PROCESS_PROCESSMANAGER_H_
#define ZUVI_SRC_PROCESS_PROCESSMANAGER_H_

#include <map>
#include <string>

#include "common/lock.h"
#include "common/smartptr.h"
#include "zuvi/childprocess.h"
#include "zuvi/export.h"

namespace ZUVI {

class ICore;
class IConnectionService;

class ZUVI_EXPORT SpawnedProcess : public ISpawnedProcess {
 public:
  SpawnedProcess(IProcessStartInfo* startInfo, const std::string& registerServerURI,
                 const std::string& cookie);

  const char* getCookie() override;
  // Starts the child detached with "_ZUVI_REGISTER_SERVER" and
  // "_ZUVI_REGISTER_COOKIE" set; false (logged) when it could not be.
  bool start();
  // Lets go of the start description; the child keeps running.
  void shutdown();

 protected:
  ~SpawnedProcess() override;

 private:
  Common::Lock lock;  // guards startInfo
  Common::SmartPtr<IProcessStartInfo> startInfo;
  const std::string registerServerURI;
  const std::string cookie;
};

class ZUVI_EXPORT ProcessManager : public IProcessManager {
 public:
  explicit ProcessManager(ICore* core);

  ISpawnedProcess* spawnProcess(IProcessStartInfo* startInfo) override;
  // Forgets the children, closes the register service, lets go of the core;
  // a second call finds nothing left.
  void shutdown() override;

 protected:
  ~ProcessManager() override;

 private:
  Common::Lock lock;
  Common::SmartPtr<ICore> core;                                       // null after shutdown
  std::map<std::string, Common::SmartPtr<SpawnedProcess>> processes;  // by cookie
  Common::SmartPtr<IConnectionService> registerService;               // from the first spawn
};

}  // namespace ZUVI

#endif  // ZUVI_SRC_PROCESS_PROCESSMANAGER_H_
