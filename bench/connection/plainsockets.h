// Blocking loopback sockets without any library above them: the plain
// ping-pongs that the call benchmarks set beside their calls as the floor.
// Every function throws std::runtime_error when the system refuses.
#ifndef BENCH_CONNECTION_PLAINSOCKETS_H_
#define BENCH_CONNECTION_PLAINSOCKETS_H_

#include <cstddef>

namespace bench {

// A listening TCP socket on 127.0.0.1 at a port the system chooses; the
// caller owns `fd`.
struct Listener {
  int fd = -1;
  unsigned short port = 0;
};
Listener listenLoopback();

// A socket connected to 127.0.0.1:`port`, with Nagle's delay off; the
// caller owns it.
int connectLoopback(unsigned short port);

// Switches Nagle's delay off on `fd`.
void noDelay(int fd);

// Sends all `size` bytes (MSG_NOSIGNAL); throws when the peer is gone.
void sendAll(int fd, const void* data, std::size_t size);

// Receives exactly `size` bytes; false when the stream ends or fails first.
bool receiveAll(int fd, void* data, std::size_t size);

}  // namespace bench

#endif  // BENCH_CONNECTION_PLAINSOCKETS_H_
