// Defaults of the socket settings record.
#include "ferrox-dev/socketoptions.h"

namespace net {

SocketOptions::SocketOptions()
    : linger(true),
      keepAlive(true),
      sendBufferSize(262144),
      receiveBufferSize(262144),
      tcpNoDelay(true),
      reuseAddress(true),
      ipv6Only(false),
      backlog(0) {}

}  // namespace net
