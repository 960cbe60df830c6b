// net::SocketOptions: the socket settings of a connection, filled by the
// remote-invocation library from its configuration and applied by the
// network module to every socket it makes.
#ifndef FERROX_DEV_SOCKETOPTIONS_H_
#define FERROX_DEV_SOCKETOPTIONS_H_

#include <cstdint>

#include "ferrox-dev/export.h"

namespace net {

struct FERROX_DEV_EXPORT SocketOptions {
  // Sets the defaults noted beside each field.
  SocketOptions();
  SocketOptions(const SocketOptions&) = default;
  SocketOptions& operator=(const SocketOptions&) = default;
  SocketOptions& operator=(SocketOptions&&) = default;

  bool linger;                // true: linger on close
  bool keepAlive;             // true: TCP keep-alive
  int32_t sendBufferSize;     // 262144 bytes
  int32_t receiveBufferSize;  // 262144 bytes
  bool tcpNoDelay;            // true: Nagle's algorithm off
  bool reuseAddress;          // true: SO_REUSEADDR
  bool ipv6Only;              // false: an IPv6 socket also takes IPv4
  int32_t backlog;            // 0: listen backlog; 0 or less is the system's maximum
};

}  // namespace net

#endif  // FERROX_DEV_SOCKETOPTIONS_H_
