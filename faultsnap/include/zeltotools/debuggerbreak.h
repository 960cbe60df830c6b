// A request to break into an attached debugger.
#ifndef ZELTOTOOLS_DEBUGGERBREAK_H_
#define ZELTOTOOLS_DEBUGGERBREAK_H_

#include "zeltotools/export.h"

namespace ZeltoCommon {

// Raises SIGTRAP when a tracer is attached to the process; without one it
// does nothing (SIGTRAP would end the process). Calls the hook first, when
// one is set. Async-signal-safe.
ZELTOTOOLS_EXPORT void RequestDebuggerBreak();

// A function called on every request, for tests that count them; it runs
// where the request is made, possibly in a signal handler. Null: none.
typedef void (*DebuggerBreakHook)();
ZELTOTOOLS_EXPORT void SetDebuggerBreakHook(DebuggerBreakHook hook);

}  // namespace ZeltoCommon

#endif  // ZELTOTOOLS_DEBUGGERBREAK_H_
