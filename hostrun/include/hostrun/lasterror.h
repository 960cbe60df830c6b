// The text with which the runner reports a failed system call.
#ifndef HOSTRUN_LASTERROR_H_
#define HOSTRUN_LASTERROR_H_

#include <string>

#include "hostrun/export.h"

namespace hostrun {

// "<api> failed with error <errno>: <system text>", made from the calling
// thread's errno (read first, so nothing before it can change it) and the
// system's message text for it. A null api reads as empty.
HOSTRUN_EXPORT std::wstring formatLastError(const wchar_t* api);

}  // namespace hostrun

#endif  // HOSTRUN_LASTERROR_H_
