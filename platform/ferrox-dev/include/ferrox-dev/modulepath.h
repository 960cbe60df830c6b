// The directory in which libferrox-dev.so lies, so that the network module
// can be loaded from beside it by absolute path.
#ifndef FERROX_DEV_MODULEPATH_H_
#define FERROX_DEV_MODULEPATH_H_

#include <stddef.h>

#include "ferrox-dev/export.h"

extern "C" {

// Writes the absolute directory of libferrox-dev.so (symbolic links
// resolved, no trailing '/' except for the root directory "/") into buffer
// as a NUL-terminated text.
//
// length is the size of buffer in bytes, the terminating NUL included; at
// most length bytes are written, none when length is 0 or buffer is null.
// When the directory cannot be found or does not fit whole (with its NUL)
// into length bytes, an empty text is written instead (when length > 0):
// an empty result means failure and must never be taken as the current
// directory. A directory is never cut short. Keeps no state; callable from
// any thread.
FERROX_DEV_EXPORT void net_getModulePath(char* buffer, size_t length);

}  // extern "C"

#endif  // FERROX_DEV_MODULEPATH_H_
