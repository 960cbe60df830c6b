// Two-way calls over loopback TCP: this process's cores call
// Payload::echo of a peer process (zuvi_connection_peer) in the binary and
// in the JSON encoding, one caller, and sixteen callers each with a core and
// connection of its own; next to them, in the same run, a plain ping-pong of
// the same payload over blocking sockets (one echo thread per connection).
// Prints round trips per second and the median and 99th-percentile latency,
// and the time of a JSON call against a binary one (the payload is a byte
// vector, which JSON carries as base64 text).
//
//   connection_bench [seconds per run, default 2]
#include <arpa/inet.h>
#include <log4cxx/basicconfigurator.h>
#include <log4cxx/level.h>
#include <log4cxx/logger.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/userlocale.h"
#include "peerprocess.h"
#include "zuvi/config.h"
#include "zuvi/core.h"
#include "zuvi/internals/objectstore.h"
#include "zuvi/remoteobject.h"
#include "zuviconntest/payload.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
  double perSecond = 0;
  double medianMicros = 0;
  double p99Micros = 0;
};

// Runs `callers` threads, each repeating its round trip, for `seconds`,
// after fifty round trips each to warm up.
Figures measure(int callers, double seconds,
                const std::function<std::function<void()>(int)>& make) {
  std::vector<std::function<void()>> trips;
  for (int c = 0; c < callers; ++c) {
    trips.push_back(make(c));
    for (int i = 0; i < 50; ++i) trips.back()();  // warm up
  }
  std::vector<std::vector<float>> latencies(callers);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  const Clock::time_point start = Clock::now();
  for (int c = 0; c < callers; ++c) {
    threads.emplace_back([&, c] {
      std::vector<float>& mine = latencies[c];
      mine.reserve(1 << 20);
      while (!stop.load(std::memory_order_relaxed)) {
        const Clock::time_point before = Clock::now();
        trips[c]();
        mine.push_back(std::chrono::duration<float, std::micro>(Clock::now() - before).count());
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (std::thread& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<float> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  Figures f;
  if (all.empty()) return f;
  std::sort(all.begin(), all.end());
  f.perSecond = static_cast<double>(all.size()) / elapsed;
  f.medianMicros = all[all.size() / 2];
  f.p99Micros = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return f;
}

// --- the plain ping-pong ---

void sendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

bool receiveAll(int fd, char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::recv(fd, data, size, 0);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void noDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

// A listening socket whose accepted connections each get an echo thread
// that answers every `size`-byte message with the same bytes.
class EchoServer {
 public:
  explicit EchoServer(std::size_t messageSize) : size(messageSize) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port = ntohs(address.sin_port);
    acceptor = std::thread([this] {
      for (;;) {
        const int connection = ::accept(fd, nullptr, nullptr);
        if (connection < 0) return;
        noDelay(connection);
        echoes.emplace_back([this, connection] {
          std::vector<char> buffer(size);
          while (receiveAll(connection, buffer.data(), size))
            sendAll(connection, buffer.data(), size);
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
  int connect() const {
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      throw std::runtime_error("cannot connect");
    }
    noDelay(client);
    return client;
  }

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
      sendAll(fd, buffer->data(), size);
      if (!receiveAll(fd, buffer->data(), size)) throw std::runtime_error("echo ended");
    };
  });
  for (int fd : sockets) ::close(fd);
  return f;
}

// --- the library ---

// Calls in `encoding` ("binary" or "json"): the client cores offer only it.
Figures library(const std::string& peerURI, int payloadId, std::size_t size, int callers,
                double seconds, const std::string& encoding) {
  std::vector<Common::SmartPtr<ZUVI::ICore>> cores;
  Figures f = measure(callers, seconds, [&](int) {
    Common::SmartPtr<ZUVI::IConfig> config(ZUVI::ICore::standardConfig());
    config->setBinaryAllowed(encoding == "binary");
    config->setJSONAllowed(encoding == "json");
    Common::SmartPtr<ZUVI::ICore> core(ZUVI::ICore::createInstance(nullptr, config.get()));
    cores.push_back(core);
    Common::SmartPtr<ZUVI::IRemoteObject> remote(
        core->uri2object((peerURI + "?" + std::to_string(payloadId)).c_str(), nullptr));
    Common::SmartPtr<zuviconntest::IPayload> payload(
        zuviconntest::PayloadStub::create(remote.get()));
    auto data = std::make_shared<std::vector<std::uint8_t>>(size, 0x5a);
    return [payload, data] {
      if (payload->echo(*data).size() != data->size()) std::abort();
    };
  });
  for (auto& core : cores) core->shutdown(false);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  Common::SetUserLocale();
  log4cxx::BasicConfigurator::configure();
  log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getOff());
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;

  zuviconntest::PeerProcess peer(ZUVI_CONNECTION_PEER, 16);
  int payloadId;
  {
    Common::SmartPtr<ZUVI::IConfig> config(ZUVI::ICore::standardConfig());
    Common::SmartPtr<ZUVI::ICore> core(ZUVI::ICore::createInstance(nullptr, config.get()));
    Common::SmartPtr<ZUVI::IRemoteObject> remote(
        core->uri2object((peer.uri() + "?-1").c_str(), nullptr));
    Common::SmartPtr<internals::IObjectStore> store(
        internals::ObjectStoreStub::create(remote.get()));
    payloadId = store->getObjectId(L"Payload");
    core->shutdown(false);
  }

  std::printf("%-8s %-8s %-8s %14s %10s %10s %14s %10s %10s %9s\n", "payload", "callers",
              "encoding", "calls/s", "median us", "p99 us", "plain rt/s", "median us", "p99 us",
              "vs plain");
  for (std::size_t size : {std::size_t(64), std::size_t(64 * 1024)}) {
    double single = 0;
    double multi = 0;
    for (int callers : {1, 16}) {
      const Figures raw = plain(size, callers, seconds);
      double binary = 0;
      for (const char* encoding : {"binary", "json"}) {
        const Figures lib = library(peer.uri(), payloadId, size, callers, seconds, encoding);
        if (std::string(encoding) == "binary") {
          binary = lib.perSecond;
          if (callers == 1) single = lib.perSecond;
          if (callers == 16) multi = lib.perSecond;
        }
        std::printf("%-8zu %-8d %-8s %14.0f %10.1f %10.1f %14.0f %10.1f %10.1f %9.2f\n", size,
                    callers, encoding, lib.perSecond, lib.medianMicros, lib.p99Micros,
                    raw.perSecond, raw.medianMicros, raw.p99Micros, lib.perSecond / raw.perSecond);
        if (std::string(encoding) == "json") {
          std::printf("%-8zu %-8d time of a json call / a binary call: %.2f\n", size, callers,
                      binary / lib.perSecond);
        }
      }
    }
    std::printf("%-8zu binary, sixteen callers / one caller: %.2f\n", size, multi / single);
  }
  return 0;
}
