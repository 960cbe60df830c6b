// faultsnap, the crash-reporting library: linked by the program, it turns a
// fault in any thread into a FATAL log line, a dump file and a
// ZeltoCommon::StructuredException that the faulting code catches
// (zeltotools/zeltoexception.h).
//
// It does its work by itself. When it is loaded it records the application's
// facts (the name "KOBService", no dialog, the version 1.12.0.7), notes the
// loading thread (whose faults are dumped but end the process), installs the
// fault translator and the allocation-failure handler, and asks
// Common::PlatformThread to run InstallExceptionHandlers on every thread it
// starts from then on.
#ifndef FAULTSNAP_FAULTSNAP_H_
#define FAULTSNAP_FAULTSNAP_H_

#include "zeltotools/export.h"

extern "C" {

// Returns 0 and does nothing else: a program calls it so that it links
// faultsnap, which makes the load-time work above run.
ZELTOTOOLS_EXPORT int IncludeMiniDump();

// Equips the calling thread: an alternate signal stack for the fault
// translator, and the process-wide allocation-failure handler
// (StructuredException::NewHandler). Run at every thread start.
ZELTOTOOLS_EXPORT void InstallExceptionHandlers();
}

#endif  // FAULTSNAP_FAULTSNAP_H_
