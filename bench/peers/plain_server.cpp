// The floor of the peer benchmark: a length-prefixed echo over plain
// blocking sockets, one thread per connection and nothing else. A message is
// a 4-byte length (network order) and that many bytes; the answer is the
// same message. A length above 64 MiB ends the connection.
//
//   peers_plain_server [ignored: the launcher's thread count]
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "peeruri.h"
#include "plainsockets.h"

namespace {

constexpr std::uint32_t kLargest = 64u << 20;

void echo(int fd) {
  std::vector<char> message;
  std::uint32_t header = 0;
  try {
    while (bench::receiveAll(fd, &header, sizeof(header))) {
      const std::uint32_t size = ntohl(header);
      if (size > kLargest) break;
      message.resize(sizeof(header) + size);
      std::memcpy(message.data(), &header, sizeof(header));
      if (!bench::receiveAll(fd, message.data() + sizeof(header), size)) break;
      bench::sendAll(fd, message.data(), message.size());
    }
  } catch (const std::exception&) {
    // The caller went away while we answered.
  }
  ::close(fd);
}

}  // namespace

int main() {
  const bench::Listener listener = bench::listenLoopback();
  // The threads end with the process.
  std::thread([fd = listener.fd] {
    for (;;) {
      const int connection = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      bench::noDelay(connection);
      std::thread(echo, connection).detach();
    }
  }).detach();
  bench::announceAndServe(listener.port);
  ::shutdown(listener.fd, SHUT_RDWR);
  return 0;
}
