// Where the console run's beeps go.
//
// Each console event beeps before it is handled (Control-C 750 Hz for 300 ms,
// Control-Break 900/200, console close 600/200, log-off 1000/200, shut-down
// 750/500). The hook is called on the thread that handles the event and is
// expected to last the beep's duration; with no hook set (the default) events
// do not beep and do not wait.
#ifndef HOSTRUN_BEEPHOOK_H_
#define HOSTRUN_BEEPHOOK_H_

#include "hostrun/export.h"

namespace hostrun {

using BeepHook = void (*)(unsigned frequencyHz, unsigned durationMs);

// Sets the hook (null: none); may be called at any time from any thread.
HOSTRUN_EXPORT void setBeepHook(BeepHook hook);

}  // namespace hostrun

#endif  // HOSTRUN_BEEPHOOK_H_
