// Unique identifier texts in the shape of a random (version 4) UUID, used
// for the cookies and process ids of child processes.
#ifndef ZUVI_UUID_H_
#define ZUVI_UUID_H_

#include "zuvi/export.h"

namespace ZUVI {

// Writes 36 lower-case hexadecimal characters in the groups 8-4-4-4-12 and a
// terminating zero into `out`, which must hold at least 37 characters;
// returns 36. The text is the MD5 digest of the machine's current state, a
// process-wide counter and 16 bytes from the system's random source, with
// the version (4) and variant bits set. Safe to call from several threads.
// Throws std::runtime_error when the random source or the digest fails; it
// never returns an identifier made without them.
ZUVI_EXPORT int generateUUID(char* out);

}  // namespace ZUVI

#endif  // ZUVI_UUID_H_
