// Test support: a TCP proxy on the loopback interface that stands for a
// far network. What either side sends reaches the other `delayMs` later,
// at most a window of bytes at a time: each direction reads what has come
// (up to the window), holds it for the delay, writes it on, and only then
// reads again, as a peer a round trip away that sends a window per round
// trip. Every connection accepted is forwarded to the target on a
// connection of its own; all of them end with the proxy.
#ifndef TESTING_DELAYPROXY_H_
#define TESTING_DELAYPROXY_H_

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kobtest {

class DelayProxy {
 public:
  // Forwards to the port of `targetUri` ("tcp://127.0.0.1:port") on
  // 127.0.0.1; throws std::runtime_error when it cannot listen.
  DelayProxy(const std::string& targetUri, int delayMs, std::size_t windowBytes = 64u << 10);
  // Stops: closes the listener and every forwarded connection.
  ~DelayProxy();
  DelayProxy(const DelayProxy&) = delete;
  DelayProxy& operator=(const DelayProxy&) = delete;

  // Where clients connect: "tcp://127.0.0.1:port".
  std::string uri() const;

 private:
  void acceptAll();
  // Forwards `from` to `to` until either ends or the proxy stops.
  void pump(int from, int to);

  const int targetPort;
  const int delayMs;
  const std::size_t window;
  int listener = -1;
  int port = 0;
  std::atomic<bool> stopping{false};
  std::mutex lock;
  std::vector<int> sockets;         // lock
  std::vector<std::thread> pumps;   // lock
  std::thread acceptor;
};

}  // namespace kobtest

#endif  // TESTING_DELAYPROXY_H_
