// faultsnap's load-time work and its exports (see faultsnap.h).
#include "faultsnap/faultsnap.h"

#include <new>

#include "common/platformthread.h"
#include "faultreport.h"
#include "programdirectory.h"
#include "zeltotools/applicationinfo.h"
#include "zeltotools/faulttranslator.h"
#include "zeltotools/versioninfo.h"
#include "zeltotools/zeltoexception.h"

namespace {

// The version information of this program, ready before any code runs.
constinit zeltotools::SecurityIVersionInfoAdapter versionInfo;

void OnAllocationFailure() { ZeltoCommon::StructuredException::NewHandler(0); }

__attribute__((constructor)) void LoadFaultsnap() {
  ZeltoCommon::SetApplicationInfo(L"KOBService", false, &versionInfo);
  // Found now, so that a fault's handler only reads it.
  ZeltoCommon::ProgramDirectory();
  ZeltoCommon::InstallFaultTranslator();
  ZeltoCommon::KeepAllocationReserve();
  InstallExceptionHandlers();
  Common::PlatformThread::SetStartHook(&InstallExceptionHandlers);
}

}  // namespace

extern "C" int IncludeMiniDump() { return 0; }

extern "C" void InstallExceptionHandlers() {
  ZeltoCommon::EquipThreadForFaults();
  std::set_new_handler(&OnAllocationFailure);
}
