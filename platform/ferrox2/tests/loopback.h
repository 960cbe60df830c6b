// Test doubles for the network module over real loopback sockets: a
// configurable channel handler that records what it sees, an acceptor that
// gives every accepted channel such a handler, and a fixture with a module,
// a channel factory and a running reactor.
#ifndef FERROX2_TESTS_LOOPBACK_H_
#define FERROX2_TESTS_LOOPBACK_H_

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/smartptr.h"
#include "ferrox-dev/socketoptions.h"
#include "ferrox-dev/uri.h"
#include "ferrox2/module.h"
#include "testing/eventually.h"

namespace ferrox2test {

using kobtest::eventually;

// A pattern of `size` bytes that differs with `seed`, so that misplaced or
// lost bytes show.
inline std::string pattern(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>((i * 31 + seed + i / 251) & 0xff);
  return bytes;
}

// How a TestHandler reads.
struct ReadMode {
  std::size_t chunk = 65536;  // bytes asked per read call
  bool onePerCall = false;    // at most one read call per onRead
  bool nothing = false;       // never reads
};

class TestHandler : public net::IChannelHandler {
 public:
  explicit TestHandler(ReadMode mode = ReadMode()) : mode_(mode) {}

  // Bytes to send through onWrite (any thread); wantWrite turns true.
  void queue(const std::string& bytes) {
    std::lock_guard<std::mutex> hold(mutex_);
    out_ += bytes;
  }
  std::string received() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return in_;
  }
  std::size_t receivedSize() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return in_.size();
  }
  bool allWritten() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return outPos_ == out_.size();
  }
  bool ended() const { return closed || errored; }

  std::atomic<long> wantWriteCalls{0};
  std::atomic<long> onReadCalls{0};
  std::atomic<long> onWriteCalls{0};
  std::atomic<long> shortWrites{0};
  std::atomic<long> shortReads{0};
  std::atomic<bool> closed{false};
  std::atomic<bool> errored{false};
  std::atomic<bool> throwInRead{false};
  std::atomic<bool> throwInWantWrite{false};
  std::atomic<bool> readNothing{false};
  std::atomic<bool> holdReading{false};  // wantRead answers false
  // The thread of the first onRead or onWrite, and whether a later one came
  // on another thread.
  std::atomic<std::thread::id> servedBy{};
  std::atomic<bool> movedThread{false};

  bool wantWrite() override {
    ++wantWriteCalls;
    if (throwInWantWrite) throw std::runtime_error("wantWrite failed on purpose");
    std::lock_guard<std::mutex> hold(mutex_);
    return outPos_ < out_.size();
  }
  void onRead(net::IReadDataStream* stream) override {
    ++onReadCalls;
    noteThread();
    if (throwInRead) throw std::runtime_error("onRead failed on purpose");
    if (mode_.nothing || readNothing) return;
    std::vector<char> buffer(mode_.chunk);
    for (;;) {
      std::size_t got = stream->read(buffer.size(), buffer.data());
      if (got > 0 && got < buffer.size()) ++shortReads;
      {
        std::lock_guard<std::mutex> hold(mutex_);
        in_.append(buffer.data(), got);
      }
      if (got == 0 || mode_.onePerCall) break;
    }
  }
  void onWrite(net::IWriteDataStream* stream) override {
    ++onWriteCalls;
    noteThread();
    std::lock_guard<std::mutex> hold(mutex_);
    while (outPos_ < out_.size()) {
      std::size_t asked = std::min<std::size_t>(out_.size() - outPos_, 1 << 20);
      std::size_t put = stream->write(asked, out_.data() + outPos_);
      outPos_ += put;
      if (put < asked) {
        ++shortWrites;
        break;
      }
    }
  }
  void onClose() override { closed = true; }
  void onError() override { errored = true; }
  bool wantRead() override { return !holdReading; }

 private:
  void noteThread() {
    std::thread::id none;
    const std::thread::id self = std::this_thread::get_id();
    if (!servedBy.compare_exchange_strong(none, self) && none != self) movedThread = true;
  }

  const ReadMode mode_;
  mutable std::mutex mutex_;
  std::string in_;
  std::string out_;
  std::size_t outPos_ = 0;
};

// Gives each accepted channel a new TestHandler, or refuses it.
class TestAcceptor : public net::IChannelAcceptor {
 public:
  explicit TestAcceptor(ReadMode mode = ReadMode()) : mode_(mode) {}

  std::atomic<bool> refuse{false};
  std::atomic<std::thread::id> acceptedOn{};  // the thread of the last accept

  net::IChannelHandler* accept(net::IChannel* channel) override {
    acceptedOn = std::this_thread::get_id();
    if (refuse) return nullptr;
    std::lock_guard<std::mutex> hold(mutex_);
    TestHandler* handler = new TestHandler(mode_);
    channels_.push_back(Common::SmartPtr<net::IChannel>(channel));
    handlers_.push_back(Common::SmartPtr<TestHandler>(handler));
    return handler;
  }
  std::size_t count() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return channels_.size();
  }
  // Waits for the `index`th accepted channel (0 based).
  bool waitFor(std::size_t index) {
    return eventually([&] { return count() > index; });
  }
  Common::SmartPtr<net::IChannel> channel(std::size_t index) const {
    std::lock_guard<std::mutex> hold(mutex_);
    return channels_.at(index);
  }
  Common::SmartPtr<TestHandler> handler(std::size_t index) const {
    std::lock_guard<std::mutex> hold(mutex_);
    return handlers_.at(index);
  }

 private:
  const ReadMode mode_;
  mutable std::mutex mutex_;
  std::vector<Common::SmartPtr<net::IChannel>> channels_;
  std::vector<Common::SmartPtr<TestHandler>> handlers_;
};

// The port of a server's reported URI.
inline unsigned short portOf(net::IChannelServer* server) {
  return net::URI::FromString(server->getURI()).getPort();
}

// A module, a channel factory and a started reactor (no dead-socket check,
// select time-out 20 ms); everything is stopped at the end of the test.
class LoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = GetModule();
    ASSERT_NE(module_, nullptr);
    factory_ = module_->createChannelFactory(options_);
    reactor_ = module_->createReactor(0, 0, 20);
    reactor_->start();
  }
  void TearDown() override {
    if (reactor_) reactor_->stop();
  }

  Common::SmartPtr<net::IChannelServer> listen(const std::string& uri,
                                               net::IChannelAcceptor* acceptor) {
    return factory_->listen(reactor_, uri.c_str(), acceptor, nullptr);
  }
  Common::SmartPtr<net::IChannel> connect(const std::string& uri, net::IChannelHandler* handler) {
    return factory_->getTransportProtocol("tcp")->connect(reactor_, uri.c_str(), handler, nullptr);
  }

  net::SocketOptions options_;
  net::IModule* module_ = nullptr;
  Common::SmartPtr<net::IChannelFactory> factory_;
  Common::SmartPtr<net::IReactor> reactor_;
};

// The loopback hosts of both families, as written in a URI.
struct Family {
  const char* name;
  const char* host;  // "127.0.0.1" or "[::1]"
};
inline const Family kFamilies[] = {{"IPv4", "127.0.0.1"}, {"IPv6", "[::1]"}};
inline void PrintTo(const Family& family, std::ostream* out) { *out << family.name; }

inline std::string uriFor(const Family& family, unsigned short port) {
  return std::string("tcp://") + family.host + ":" + std::to_string(port);
}

}  // namespace ferrox2test

#endif  // FERROX2_TESTS_LOOPBACK_H_
