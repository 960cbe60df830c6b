// Two-way calls over loopback TCP: this process's cores call
// Payload::echo of a peer process (zuvi_connection_peer) in the binary and
// in the JSON encoding, one caller, and sixteen callers each with a core and
// connection of its own; next to them, in the same run, a plain ping-pong of
// the same payload over blocking sockets (one echo thread per connection).
// Prints round trips per second and the median and 99th-percentile latency,
// the CPU time and the context switches per call of this process and the
// peer together (from getrusage and /proc; warm-up, connecting and shutting
// down count too), and the time of a JSON call against a binary one (the
// payload is a byte vector, which JSON carries as base64 text).
//
//   connection_bench [seconds per run, default 2] [payload bytes] [callers]
//
// With a payload size (64 or 65536) and a number of callers (1 or 16), only
// that cell runs: for profiling one path.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "plainsockets.h"
#include "testing/logsetup.h"
#include "testing/peerprocess.h"
#include "twowaycalls.h"

namespace {

using bench::Figures;
using bench::measure;

// --- the plain ping-pong ---

// A listening socket whose accepted connections each get an echo thread
// that answers every `size`-byte message with the same bytes.
class EchoServer {
 public:
  explicit EchoServer(std::size_t messageSize) : size(messageSize) {
    const bench::Listener listener = bench::listenLoopback();
    fd = listener.fd;
    port = listener.port;
    acceptor = std::thread([this] {
      for (;;) {
        const int connection = ::accept(fd, nullptr, nullptr);
        if (connection < 0) return;
        bench::noDelay(connection);
        echoes.emplace_back([this, connection] {
          std::vector<char> buffer(size);
          while (bench::receiveAll(connection, buffer.data(), size))
            bench::sendAll(connection, buffer.data(), size);
          ::close(connection);
        });
      }
    });
  }
  ~EchoServer() {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    acceptor.join();
    for (auto& t : echoes) t.join();
  }

  // A connected client socket.
  int connect() const { return bench::connectLoopback(port); }

 private:
  std::size_t size;
  int fd;
  unsigned short port = 0;
  std::thread acceptor;
  std::vector<std::thread> echoes;
};

Figures plain(std::size_t size, int callers, double seconds) {
  EchoServer server(size);
  std::vector<int> sockets;
  Figures f = measure(callers, seconds, [&](int) {
    const int fd = server.connect();
    sockets.push_back(fd);
    auto buffer = std::make_shared<std::vector<char>>(size, 'x');
    return [fd, buffer, size] {
      bench::sendAll(fd, buffer->data(), size);
      if (!bench::receiveAll(fd, buffer->data(), size)) throw std::runtime_error("echo ended");
    };
  });
  for (int fd : sockets) ::close(fd);
  return f;
}

// CPU time (µs) and context switches (voluntary and not) of this process
// and the peer so far.
struct Usage {
  double cpuMicros = 0;
  double switches = 0;

  static Usage now(pid_t peer) {
    Usage u;
    rusage self{};
    ::getrusage(RUSAGE_SELF, &self);
    u.cpuMicros = (self.ru_utime.tv_sec + self.ru_stime.tv_sec) * 1e6 + self.ru_utime.tv_usec +
                  self.ru_stime.tv_usec;
    u.switches = static_cast<double>(self.ru_nvcsw + self.ru_nivcsw);
    const std::string proc = "/proc/" + std::to_string(peer);
    std::ifstream stat(proc + "/stat");
    std::string line;
    std::getline(stat, line);
    // Fields after the command's closing parenthesis: utime and stime are
    // the 12th and 13th.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 1; i <= 13 && fields >> field; ++i) {
      if (i >= 12) ticks += std::atof(field.c_str());
    }
    u.cpuMicros += ticks * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    // Switches are counted per thread (threads that have ended are lost).
    for (const auto& task : std::filesystem::directory_iterator(proc + "/task")) {
      std::ifstream status(task.path() / "status");
      while (std::getline(status, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
            line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
          u.switches += std::atof(line.substr(line.find(':') + 1).c_str());
        }
      }
    }
    return u;
  }
};

}  // namespace

int main(int argc, char** argv) {
  kobtest::setUpTestProcess();
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  const std::size_t onlySize = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 0;
  const int onlyCallers = argc > 3 ? std::atoi(argv[3]) : 0;

  kobtest::PeerProcess peer(ZUVI_CONNECTION_PEER, 16);
  const int payloadId = bench::payloadObjectId(peer.uri());

  std::printf("%-8s %-8s %-8s %14s %10s %10s %12s %10s %14s %10s %10s %9s\n", "payload", "callers",
              "encoding", "calls/s", "median us", "p99 us", "cpu us/call", "cs/call", "plain rt/s",
              "median us", "p99 us", "vs plain");
  for (std::size_t size : {std::size_t(64), std::size_t(64 * 1024)}) {
    if (onlySize != 0 && size != onlySize) continue;
    double single = 0;
    double multi = 0;
    for (int callers : {1, 16}) {
      if (onlyCallers != 0 && callers != onlyCallers) continue;
      const Figures raw = plain(size, callers, seconds);
      double binary = 0;
      for (const char* encoding : {"binary", "json"}) {
        const Usage before = Usage::now(peer.pid());
        const Figures lib =
            bench::echoCalls(peer.uri(), payloadId, size, callers, seconds, encoding);
        const Usage after = Usage::now(peer.pid());
        // The measured calls and the fifty warm-up calls of each caller.
        const double calls = lib.perSecond * seconds + 50.0 * callers;
        if (std::string(encoding) == "binary") {
          binary = lib.perSecond;
          if (callers == 1) single = lib.perSecond;
          if (callers == 16) multi = lib.perSecond;
        }
        std::printf(
            "%-8zu %-8d %-8s %14.0f %10.1f %10.1f %12.1f %10.2f %14.0f %10.1f %10.1f %9.2f\n", size,
            callers, encoding, lib.perSecond, lib.medianMicros, lib.p99Micros,
            (after.cpuMicros - before.cpuMicros) / calls,
            (after.switches - before.switches) / calls, raw.perSecond, raw.medianMicros,
            raw.p99Micros, lib.perSecond / raw.perSecond);
        if (std::string(encoding) == "json") {
          std::printf("%-8zu %-8d time of a json call / a binary call: %.2f\n", size, callers,
                      binary / lib.perSecond);
        }
      }
    }
    if (single > 0 && multi > 0) {
      std::printf("%-8zu binary, sixteen callers / one caller: %.2f\n", size, multi / single);
    }
  }
  return 0;
}
