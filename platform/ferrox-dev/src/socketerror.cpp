// The calling thread's last socket error: one thread-local int.
#include "ferrox-dev/socketerror.h"

namespace net {

namespace {
thread_local int lastSocketError = 0;
}  // namespace

int getLastSocketError() noexcept { return lastSocketError; }

void setLastSocketError(int code) noexcept { lastSocketError = code; }

}  // namespace net
