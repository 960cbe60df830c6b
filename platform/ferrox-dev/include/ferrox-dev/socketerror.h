// The calling thread's last socket error.
//
// Every resolver call made by net::URI (getaddrinfo, getnameinfo) stores its
// result code here, 0 on success, so that a caller can read it after the
// call. The value is one of the EAI_* codes of <netdb.h>; gai_strerror gives
// its text. The value is per thread and starts at 0.
#ifndef FERROX_DEV_SOCKETERROR_H_
#define FERROX_DEV_SOCKETERROR_H_

#include "ferrox-dev/export.h"

namespace net {

// The result code of the calling thread's last resolver call.
FERROX_DEV_EXPORT int getLastSocketError() noexcept;

// Replaces the calling thread's last socket error.
FERROX_DEV_EXPORT void setLastSocketError(int code) noexcept;

}  // namespace net

#endif  // FERROX_DEV_SOCKETERROR_H_
