// Calls of the plain length-prefixed echo (see echocalls.h).
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "echocalls.h"
#include "peeruri.h"
#include "plainsockets.h"

namespace bench {

Figures plainEchoCalls(const std::string& uri, std::size_t size, int callers, double seconds) {
  const unsigned short port = portOf(uri);
  // Every caller's socket is collected here and closed only after measure returns.
  std::vector<int> sockets;
  const Figures f = measure(callers, seconds, [&](int) {
    const int fd = connectLoopback(port);
    sockets.push_back(fd);
    // The message: its length, then the payload.
    auto message = std::make_shared<std::vector<char>>(4 + size, 'x');
    const std::uint32_t header = htonl(static_cast<std::uint32_t>(size));
    std::memcpy(message->data(), &header, sizeof(header));
    // The server answers with the whole message, header included, so the answer is 4 + size bytes:
    // 68 for a 64-byte payload.
    auto answer = std::make_shared<std::vector<char>>(message->size());
    return [fd, message, answer] {
      sendAll(fd, message->data(), message->size());
      // A closed connection or a differing length header ends the run with an exception; only the
      // first 4 bytes are compared, never the payload.
      if (!receiveAll(fd, answer->data(), answer->size()) ||
          std::memcmp(answer->data(), message->data(), 4) != 0) {
        throw std::runtime_error("the plain echo ended");
      }
    };
  });
  for (int fd : sockets) ::close(fd);
  return f;
}

}  // namespace bench
