// The C++ run time's handler of a call to a pure virtual function, replaced:
// faultsnap is linked before the C++ run-time library, so vtables of the
// process find this definition first. The call is reported by
// StructuredException::PureCallHandler, whose exception unwinds from the
// calling code; when it returns (a debugger break was asked for instead) the
// process aborts, as the run time's own handler does.
#include <cstdlib>

#include "zeltotools/export.h"
#include "zeltotools/zeltoexception.h"

// Declared here, not through <cxxabi.h>, which declares it not to throw.
extern "C" ZELTOTOOLS_EXPORT void __cxa_pure_virtual();

extern "C" void __cxa_pure_virtual() {
  ZeltoCommon::StructuredException::PureCallHandler();
  std::abort();
}
