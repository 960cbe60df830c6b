// Small socket helpers of the network module: error texts, the socket
// options of net::SocketOptions, addresses as URI texts and the module's
// exception.
#ifndef FERROX2_SRC_SOCKETUTIL_H_
#define FERROX2_SRC_SOCKETUTIL_H_

#include <string>

#include "ferrox-dev/socketoptions.h"

namespace ferrox2 {

// The system's text for an errno value.
std::string errorText(int error);

// Throws net::RuntimeException (logged) with `message`.
[[noreturn]] void throwRuntime(const std::string& message);

// Applies the options that concern a connected (or connecting) socket:
// keep-alive, buffer sizes, no-delay, linger. Failures are ignored: an
// option the system refuses leaves its default.
void applyStreamOptions(int fd, const net::SocketOptions& options);

// Applies the options of a listening socket of `family` before bind:
// address reuse, IPv6-only, buffer sizes (inherited by accepted sockets).
void applyListenOptions(int fd, int family, const net::SocketOptions& options);

// The socket's local or peer address as net::URI::FromSockAddr prints it
// with the scheme "tcp"; empty when the address cannot be read.
std::string localURI(int fd, bool numeric);
std::string peerURI(int fd);

// Makes `fd` non-blocking and close-on-exec.
void makeNonBlocking(int fd);

}  // namespace ferrox2

#endif  // FERROX2_SRC_SOCKETUTIL_H_
