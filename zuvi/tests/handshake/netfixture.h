// Test support for the handshake: the network module with a running
// reactor, raw loopback sockets that speak the handshake without the
// library, and a connection factory whose connections record what they
// read.
#ifndef ZUVI_TESTS_HANDSHAKE_NETFIXTURE_H_
#define ZUVI_TESTS_HANDSHAKE_NETFIXTURE_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "baseconnection.h"
#include "common/smartptr.h"
#include "connectionfactory.h"
#include "ferrox-dev/socketoptions.h"
#include "ferrox2/channel.h"
#include "ferrox2/channelfactory.h"
#include "netmodule.h"

namespace handshaketest {

// The network module with one started reactor and a channel factory.
struct Network {
  Network() {
    module.load();
    reactor = module.get()->createReactor(0, 0, 20);
    channels = module.get()->createChannelFactory(net::SocketOptions());
    reactor->start();
  }
  ~Network() { reactor->stop(); }

  net::IChannel* connect(int port, net::IChannelHandler* handler) {
    const std::string address = "tcp://127.0.0.1:" + std::to_string(port);
    return channels->getTransportProtocol("tcp")->connect(reactor, address.c_str(), handler,
                                                           nullptr);
  }

  net::Module module;
  Common::SmartPtr<net::IReactor> reactor;
  Common::SmartPtr<net::IChannelFactory> channels;
};

// Waits up to `ms` for `done`; true when it came true.
template <typename Predicate>
bool eventually(Predicate done, int ms = 5000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A blocking loopback socket without the library.
class RawSocket {
 public:
  explicit RawSocket(int descriptor = -1) : fd(descriptor) {}
  RawSocket(RawSocket&& other) noexcept : fd(other.fd) { other.fd = -1; }
  RawSocket& operator=(RawSocket&& other) noexcept {
    std::swap(fd, other.fd);
    return *this;
  }
  ~RawSocket() {
    if (fd >= 0) ::close(fd);
  }

  static RawSocket connectTo(int port) {
    RawSocket s(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address = loopback(port);
    if (::connect(s.fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      throw std::runtime_error("connect failed");
    }
    return s;
  }

  void send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      sent += static_cast<std::size_t>(n);
    }
  }

  // Reads until `count` bytes have come, the peer closed, or `ms` passed.
  std::string receive(std::size_t count, int ms = 5000) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (got.size() < count && !closedByPeer) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[4096];
      ssize_t n = ::recv(fd, buffer, std::min(sizeof(buffer), count - got.size()), 0);
      if (n <= 0) {
        closedByPeer = true;
      } else {
        got.append(buffer, static_cast<std::size_t>(n));
      }
    }
    return got;
  }

  // True when the peer closes the connection within `ms`; bytes that come
  // first are kept in `before`.
  bool closesWithin(int ms, std::string* before = nullptr) {
    std::string got = receive(1 << 20, ms);
    if (before != nullptr) *before = got;
    return closedByPeer;
  }

  static sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }

  int fd;
  bool closedByPeer = false;
};

// A listening loopback socket on a port the system chose.
class RawServer {
 public:
  RawServer() : socket(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address = RawSocket::loopback(0);
    if (::bind(socket.fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(socket.fd, 16) != 0) {
      throw std::runtime_error("listen failed");
    }
    socklen_t size = sizeof(address);
    ::getsockname(socket.fd, reinterpret_cast<sockaddr*>(&address), &size);
    port = ntohs(address.sin_port);
  }
  RawSocket accept() { return RawSocket(::accept(socket.fd, nullptr, nullptr)); }

  RawSocket socket;
  int port = 0;
};

// A connection that records every byte its channel delivers.
class RecordingConnection : public ZUVI::BaseConnection {
 public:
  RecordingConnection(net::IChannel* ch, bool isPassive) : channel(ch), passive(isPassive) {}

  const char* getLocalURI() override { return ""; }
  const char* getRemoteURI() override { return ""; }
  const char* getDescription() override { return "{RecordingConnection}"; }
  ZUVI::ICore* getCore() override { return nullptr; }
  bool isOpen() override { return true; }
  void close(bool) override { channel->close(); }

  bool wantWrite() override { return false; }
  void onRead(net::IReadDataStream* stream) override {
    char buffer[4096];
    std::size_t n;
    while ((n = stream->read(sizeof(buffer), buffer)) > 0) {
      std::lock_guard<std::mutex> guard(mutex);
      received.append(buffer, n);
    }
  }
  void onWrite(net::IWriteDataStream*) override {}
  void onClose() override {}

  std::string bytes() {
    std::lock_guard<std::mutex> guard(mutex);
    return received;
  }

  Common::SmartPtr<net::IChannel> channel;
  const bool passive;

 private:
  std::mutex mutex;
  std::string received;
};

// Makes recording connections; remembers every call. Can be told to fail.
class RecordingFactory : public ZUVI::IConnectionFactory {
 public:
  Common::SmartPtr<ZUVI::BaseConnection> createConnection(net::IChannel* channel, bool passive,
                                                          const char* encoding,
                                                          const char* resource) override {
    std::lock_guard<std::mutex> guard(mutex);
    calls.push_back(std::string(passive ? "passive" : "active") + " " + encoding + " '" +
                    resource + "'");
    if (!failure.empty()) throw std::runtime_error(failure);
    made = new RecordingConnection(channel, passive);
    return made.get();
  }

  std::vector<std::string> madeCalls() {
    std::lock_guard<std::mutex> guard(mutex);
    return calls;
  }
  Common::SmartPtr<RecordingConnection> connection() {
    std::lock_guard<std::mutex> guard(mutex);
    return made;
  }

  std::string failure;

 private:
  std::mutex mutex;
  std::vector<std::string> calls;
  Common::SmartPtr<RecordingConnection> made;
};

}  // namespace handshaketest

#endif  // ZUVI_TESTS_HANDSHAKE_NETFIXTURE_H_
