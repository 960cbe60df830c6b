// Installing and removing the service's systemd unit
// (ServerApp::installService and uninstallService).
#include <string>

#include "hostrun/serverapp.h"
#include "report.h"
#include "servicemanager.h"

namespace hostrun {

// Each step that fails is reported with the errno text of its own cause, and its return code tells
// which step it was: -1 for the program path, -2 for the unit directory, -3 for writing the unit,
// and 0 on success.
int ServerApp::installService(IService* service, const wchar_t* serviceName,
                              const wchar_t* displayName) {
  const std::wstring name = serviceName != nullptr ? serviceName : L"";
  // A null or empty display name falls back to the service name: ("svc", "") gives the display
  // name "svc".
  const std::wstring display = displayName != nullptr && *displayName != L'\0' ? displayName : name;
  std::string programPath;
  if (!programPathForUnit(programPath)) {
    reportFailure(service, kReadingProgramPath);
    return -1;
  }
  ServiceManager manager;
  if (!manager.open(ServiceManager::Access::AllAccess)) {
    reportFailure(service, manager.describe(ServiceManager::Step::WriteDirectory).c_str());
    return -2;
  }
  // true asks for automatic start, so the unit gets its [Install] section and is enabled when
  // systemd is told.
  if (!manager.createService(name, display, programPath, true)) {
    reportFailure(service, manager.describe(ServiceManager::Step::WriteUnit, name).c_str());
    return -3;
  }
  confirm("Service successfully installed");
  return 0;
}

int ServerApp::uninstallService(IService* service, const wchar_t* serviceName,
                                const wchar_t* /*displayName*/) {
  const std::wstring name = serviceName != nullptr ? serviceName : L"";
  ServiceManager manager;
  if (!manager.open(ServiceManager::Access::AllAccess)) {
    reportFailure(service, manager.describe(ServiceManager::Step::WriteDirectory).c_str());
    return -1;
  }
  // A missing unit fails here with ENOENT, so it is reported as "Finding the unit" and nothing is
  // disabled or removed.
  if (!manager.openService(name)) {
    reportFailure(service, manager.describe(ServiceManager::Step::FindUnit, name).c_str());
    return -2;
  }
  if (!manager.deleteService(name)) {
    reportFailure(service, manager.describe(ServiceManager::Step::RemoveUnit, name).c_str());
    return -3;
  }
  confirm("Service successfully uninstalled");
  return 0;
}

}  // namespace hostrun
