// Loopback ping-pong with 64-byte messages over 1 and 16 connections: round
// trips per second through the network module (one reactor serving, one
// connecting) next to plain blocking sockets (a thread per side of each
// connection), measured in the same run.
//
// Each figure is the best of several alternating rounds, so that a burst of
// load from other processes does not decide the comparison.
//
//   bench_netmodule [seconds per round, default 1] [rounds, default 3]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/smartptr.h"
#include "ferrox-dev/socketoptions.h"
#include "ferrox-dev/uri.h"
#include "ferrox2/module.h"
#include "testing/logsetup.h"

namespace {

// Every message on both paths is this size; the plain client sends zeroes and the Pinger sends its
// zeroed message_.
constexpr std::size_t kMessage = 64;

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// --- plain blocking sockets ---

bool readFully(int fd, char* buffer, std::size_t size) {
  // recv may return fewer bytes than asked, so it loops; 0 (peer closed) or -1 returns false,
  // which ends the echo thread and the client loop.
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::recv(fd, buffer + got, size - got, 0);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

bool writeFully(int fd, const char* data, std::size_t size) {
  std::size_t put = 0;
  while (put < size) {
    // MSG_NOSIGNAL makes a send to a peer that has shut down return an error instead of raising
    // SIGPIPE and killing the process.
    ssize_t n = ::send(fd, data + put, size - put, MSG_NOSIGNAL);
    if (n <= 0) return false;
    put += static_cast<std::size_t>(n);
  }
  return true;
}

// Turns off Nagle's algorithm so each small message leaves at once instead of waiting for the
// acknowledgement of the previous one.
void noDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

double plainRoundTrips(int connections, double seconds) {
  // Binds to port 0 on loopback; getsockname then writes the port the system chose back into
  // address, which every connect below uses.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ::bind(listener, reinterpret_cast<struct sockaddr*>(&address), length);
  ::getsockname(listener, reinterpret_cast<struct sockaddr*>(&address), &length);
  ::listen(listener, 64);

  std::atomic<bool> stop{false};
  std::atomic<long> trips{0};
  std::vector<std::thread> threads;
  std::vector<int> clients;
  for (int i = 0; i < connections; ++i) {
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(client, reinterpret_cast<struct sockaddr*>(&address), sizeof(address));
    // connect returns once the handshake completes in the backlog, so connecting before accept on
    // one thread works for up to 16 connections.
    int served = ::accept(listener, nullptr, nullptr);
    noDelay(client);
    noDelay(served);
    clients.push_back(client);
    threads.emplace_back([served] {
      char buffer[kMessage];
      while (readFully(served, buffer, kMessage) && writeFully(served, buffer, kMessage)) {
      }
      ::close(served);
    });
    // stop is only checked between round trips; a thread blocked in recv is released by the
    // shutdown below.
    threads.emplace_back([client, &stop, &trips] {
      char buffer[kMessage] = {};
      while (!stop.load(std::memory_order_relaxed)) {
        if (!writeFully(client, buffer, kMessage) || !readFully(client, buffer, kMessage)) break;
        trips.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  // Trips made during the warm-up are left out by taking `before` after it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // warm up
  long before = trips.load();
  auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  // For example, 52,000 more trips over 1.02 s give about 51,000 round trips per second.
  double rate = (trips.load() - before) / secondsSince(start);
  stop = true;
  // Shutting down each client makes its blocked recv return 0 and gives the echo thread an end of
  // stream, so all joins finish.
  for (int client : clients) ::shutdown(client, SHUT_RDWR);
  for (auto& thread : threads) thread.join();
  for (int client : clients) ::close(client);
  ::close(listener);
  return rate;
}

// --- through the module ---

// Sends back whatever arrives.
class Echo : public net::IChannelHandler {
 public:
  // The reactor is asked for write readiness only while bytes are held back.
  bool wantWrite() override { return pending_.size() > 0; }
  void onRead(net::IReadDataStream* stream) override {
    // A short read has emptied the socket: stop there rather than ask
    // again for nothing (the reactor offers later bytes on its next pass).
    char buffer[4096];
    std::size_t got;
    do {
      got = stream->read(sizeof(buffer), buffer);
      // Writes directly only when nothing is pending, so echoed bytes cannot overtake ones still
      // queued; whatever the stream does not take is queued.
      if (pending_.empty()) {
        std::size_t put = stream_->write(got, buffer);
        pending_.append(buffer + put, got - put);
      } else {
        pending_.append(buffer, got);
      }
    } while (got == sizeof(buffer));
  }
  void onWrite(net::IWriteDataStream* stream) override {
    // Removes exactly the bytes the stream accepted, leaving the rest for the next onWrite.
    pending_.erase(0, stream->write(pending_.size(), pending_.data()));
  }
  void onClose() override {}

  net::IWriteDataStream* stream_ = nullptr;

 private:
  std::string pending_;
};

class EchoAcceptor : public net::IChannelAcceptor {
 public:
  net::IChannelHandler* accept(net::IChannel* channel) override {
    Echo* echo = new Echo();
    // Kept so that onRead can write back at once without waiting for onWrite.
    echo->stream_ = channel->getWriteStream();
    return echo;
  }
};

// Sends a message, waits for it to come back, counts, sends the next.
class Pinger : public net::IChannelHandler {
 public:
  explicit Pinger(std::atomic<long>& trips) : trips_(trips) {}

  void start(net::IWriteDataStream* stream) {
    stream_ = stream;
    send();
  }
  bool wantWrite() override { return unsent_ > 0; }
  void onRead(net::IReadDataStream* stream) override {
    // One message is out at a time, so one read takes what has arrived.
    char buffer[kMessage];
    // Reads at most the rest of the current message, so a message that arrives in pieces builds up
    // in received_; the bytes themselves are discarded.
    received_ += stream->read(kMessage - received_, buffer);
    if (received_ == kMessage) {
      received_ = 0;
      trips_.fetch_add(1, std::memory_order_relaxed);
      // After stop, the connection goes quiet once its last message returns.
      if (!stopped_.load(std::memory_order_relaxed)) send();
    }
  }
  void onWrite(net::IWriteDataStream* stream) override {
    // Continues from where the last write ended: with 20 of 64 bytes sent, unsent_ is 44 and this
    // write starts at message_ + 20.
    unsent_ -= stream->write(unsent_, message_ + kMessage - unsent_);
  }
  void onClose() override {}
  void stop() { stopped_ = true; }

 private:
  // Whatever the first direct write leaves unsent makes wantWrite true, so the reactor finishes it
  // through onWrite.
  void send() { unsent_ = kMessage - stream_->write(kMessage, message_); }

  std::atomic<long>& trips_;
  // Atomic because stop runs on the main thread while onRead runs on a reactor thread.
  std::atomic<bool> stopped_{false};
  net::IWriteDataStream* stream_ = nullptr;
  char message_[kMessage] = {};
  std::size_t received_ = 0;
  std::size_t unsent_ = 0;
};

double moduleRoundTrips(int connections, double seconds) {
  net::IModule* module = GetModule();
  Common::SmartPtr<net::IChannelFactory> factory =
      module->createChannelFactory(net::SocketOptions());
  Common::SmartPtr<net::IReactor> serving = module->createReactor(0, 0, 20);
  Common::SmartPtr<net::IReactor> connecting = module->createReactor(0, 0, 20);
  serving->start();
  connecting->start();
  Common::SmartPtr<EchoAcceptor> acceptor(new EchoAcceptor());
  Common::SmartPtr<net::IChannelServer> server =
      factory->listen(serving, "tcp://127.0.0.1:0", acceptor, nullptr);
  // The server listens on port 0; its real port is read back from its URI.
  std::string target =
      "tcp://127.0.0.1:" + std::to_string(net::URI::FromString(server->getURI()).getPort());

  std::atomic<long> trips{0};
  std::vector<Common::SmartPtr<Pinger>> pingers;
  std::vector<Common::SmartPtr<net::IChannel>> channels;
  for (int i = 0; i < connections; ++i) {
    Common::SmartPtr<Pinger> pinger(new Pinger(trips));
    channels.push_back(
        factory->getTransportProtocol("tcp")->connect(connecting, target.c_str(), pinger, nullptr));
    pingers.push_back(pinger);
  }
  // Starts only after every channel is connected, each pinger writing its first message on its own
  // stream.
  for (std::size_t i = 0; i < pingers.size(); ++i) pingers[i]->start(channels[i]->getWriteStream());

  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // warm up
  long before = trips.load();
  auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  double rate = (trips.load() - before) / secondsSince(start);
  // Pingers stop sending before the reactors stop.
  for (auto& pinger : pingers) pinger->stop();
  connecting->stop();
  serving->stop();
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  kobtest::setUpTestProcess();
  // An argument that is missing, zero, negative or not a number falls back to the default.
  double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (seconds <= 0) seconds = 1.0;
  if (rounds <= 0) rounds = 3;
  std::printf("loopback ping-pong, %zu-byte messages, best of %d rounds of %.1f s\n", kMessage,
              rounds, seconds);
  std::printf("%-12s %16s %16s %14s\n", "connections", "plain rt/s", "module rt/s", "module/plain");
  for (int connections : {1, 16}) {
    double plain = 0;
    double module = 0;
    for (int round = 0; round < rounds; ++round) {
      // Plain and module runs alternate within each round and each keeps its best rate, so a burst
      // of load does not land on one side only.
      plain = std::max(plain, plainRoundTrips(connections, seconds));
      module = std::max(module, moduleRoundTrips(connections, seconds));
    }
    // A ratio above 1 means the module made more round trips per second than plain sockets.
    std::printf("%-12d %16.0f %16.0f %14.2f\n", connections, plain, module, module / plain);
  }
  return 0;
}
