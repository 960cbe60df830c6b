// kobtest::DelayProxy: a loopback proxy that delays what it forwards, a
// window at a time.
#include "testing/delayproxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace kobtest {

namespace {

using Clock = std::chrono::steady_clock;

// How often a waiting thread looks whether the proxy stops.
constexpr int kLookMs = 50;

// The address is in network byte order; port 0 lets bind choose a free port.
sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

int portOf(const std::string& uri) {
  const std::size_t colon = uri.rfind(':');
  if (colon == std::string::npos) throw std::runtime_error("no port in " + uri);
  return std::stoi(uri.substr(colon + 1));
}

// Waits until `fd` is ready for `events`; false once `stopping` is set.
bool ready(int fd, short events, const std::atomic<bool>& stopping) {
  // Polls in slices of kLookMs, so a stop is seen within about 50 ms. A poll error other than
  // EINTR ends the wait with false.
  pollfd entry{fd, events, 0};
  while (!stopping) {
    const int got = ::poll(&entry, 1, kLookMs);
    if (got > 0) return true;
    if (got < 0 && errno != EINTR) return false;
  }
  return false;
}

}  // namespace

// The port is known before the acceptor starts, so uri() is valid as soon as the constructor
// returns.
DelayProxy::DelayProxy(const std::string& targetUri, int delay, std::size_t windowBytes)
    : targetPort(portOf(targetUri)), delayMs(delay), window(windowBytes) {
  listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(0);
  socklen_t size = sizeof(address);
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listener, 64) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    if (listener >= 0) ::close(listener);
    throw std::runtime_error("the delaying proxy cannot listen");
  }
  port = ntohs(address.sin_port);
  acceptor = std::thread([this] { acceptAll(); });
}

// The order matters. Joining the acceptor first means no pump is added later. The shutdowns wake
// the pumps that are blocked. The descriptors are closed only after every pump has joined, so no
// pump can use a descriptor number that has been given out again.
DelayProxy::~DelayProxy() {
  stopping = true;
  acceptor.join();
  std::lock_guard<std::mutex> guard(lock);
  for (int fd : sockets) ::shutdown(fd, SHUT_RDWR);
  for (std::thread& thread : pumps) thread.join();
  for (int fd : sockets) ::close(fd);
  ::close(listener);
}

std::string DelayProxy::uri() const { return "tcp://127.0.0.1:" + std::to_string(port); }

// Each client gets its own connection to the target; a client whose target connect fails is closed
// at once. Two pumps serve each pair, one for each direction.
void DelayProxy::acceptAll() {
  while (ready(listener, POLLIN, stopping)) {
    const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback(targetPort);
    if (server < 0 ||
        ::connect(server, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
      ::close(client);
      if (server >= 0) ::close(server);
      continue;
    }
    std::lock_guard<std::mutex> guard(lock);
    sockets.push_back(client);
    sockets.push_back(server);
    pumps.emplace_back([this, client, server] { pump(client, server); });
    pumps.emplace_back([this, client, server] { pump(server, client); });
  }
}

// Each read takes up to `window` bytes and holds them for delayMs before it forwards them. With a
// 1024-byte window and a 100 ms delay, 3000 bytes need at least three reads, so at least 300 ms.
void DelayProxy::pump(int from, int to) {
  std::vector<char> bytes(window);
  while (ready(from, POLLIN, stopping)) {
    const ssize_t got = ::recv(from, bytes.data(), bytes.size(), 0);
    // 0 means the source closed in order; the shutdown after the loop passes that half-close on to
    // the other side.
    if (got <= 0) break;
    const Clock::time_point due = Clock::now() + std::chrono::milliseconds(delayMs);
    // Sleeps in slices so that a stop is noticed. After a stop, ready() returns false and the pump
    // ends.
    while (!stopping && Clock::now() < due) {
      std::this_thread::sleep_for(std::min<Clock::duration>(due - Clock::now(),
                                                            std::chrono::milliseconds(kLookMs)));
    }
    for (std::size_t sent = 0; sent < std::size_t(got);) {
      if (!ready(to, POLLOUT, stopping)) return;
      const ssize_t put = ::send(to, bytes.data() + sent, std::size_t(got) - sent, MSG_NOSIGNAL);
      // EAGAIN and EINTR are retried. Any other failure stops reading from the source as well.
      // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
      if (put < 0 && errno != EINTR && errno != EAGAIN) {
        ::shutdown(from, SHUT_RD);
        return;
      }
      if (put > 0) sent += std::size_t(put);
    }
  }
  ::shutdown(to, SHUT_WR);
}

}  // namespace kobtest
