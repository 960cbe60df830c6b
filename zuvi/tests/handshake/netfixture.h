// Test support for the handshake: the network module with a running
// reactor and a connection factory whose connections record what they
// read; raw loopback sockets that speak the handshake without the library
// come from the test kit.
#ifndef ZUVI_TESTS_HANDSHAKE_NETFIXTURE_H_
#define ZUVI_TESTS_HANDSHAKE_NETFIXTURE_H_

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/smartptr.h"
#include "connection/netmodule.h"
#include "core/baseconnection.h"
#include "core/connectionfactory.h"
#include "ferrox-dev/socketoptions.h"
#include "ferrox2/channel.h"
#include "ferrox2/channelfactory.h"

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
    calls.push_back(std::string(passive ? "passive" : "active") + " " + encoding + " '" + resource +
                    "'");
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
