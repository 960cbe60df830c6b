// Channels spread over the reactor's threads: connected and accepted
// channels land on more than one thread, an accepted channel leaves the
// thread that accepts, every channel keeps its one thread, a reactor with
// one channel runs one thread, and stopping ends channels on every thread.
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/platformthread.h"
#include "loopback.h"
#include "testing/processprobes.h"

namespace ferrox2test {
namespace {

// The network module's reactor threads running in this process, once their
// number is `count` (see kobtest::awaitThreadsNamed).
int reactorThreads(int count) { return kobtest::awaitThreadsNamed("ferrox2.Reactor", count); }

using SpreadTest = LoopbackTest;

// Both ends of every connection are channels of the one reactor, so that
// connected and accepted channels alike spread; bytes cross every channel
// both ways while all threads run. Thread counts are awaited: a stopped
// thread is listed until a little after its join.
TEST_F(SpreadTest, ChannelsSpreadOverThreadsKeepTheirThreadAndAllEndAtStop) {
  constexpr int kChannels = 16;
  const std::string payload = pattern(64 * 1024, 7);
  Common::SmartPtr<TestAcceptor> acceptor(new TestAcceptor());
  Common::SmartPtr<net::IChannelServer> server = listen("tcp://127.0.0.1:0", acceptor);
  const std::string uri = "tcp://127.0.0.1:" + std::to_string(portOf(server));
  std::vector<Common::SmartPtr<TestHandler>> clients;
  std::vector<Common::SmartPtr<net::IChannel>> channels;
  for (int i = 0; i < kChannels; ++i) {
    clients.emplace_back(new TestHandler());
    clients.back()->queue(payload);
    channels.push_back(connect(uri, clients.back()));
  }
  ASSERT_TRUE(acceptor->waitFor(kChannels - 1));
  for (int i = 0; i < kChannels; ++i) {
    acceptor->handler(i)->queue(payload);
    acceptor->channel(i)->refresh();
  }
  for (int i = 0; i < kChannels; ++i) {
    Common::SmartPtr<TestHandler> accepted = acceptor->handler(i);
    ASSERT_TRUE(eventually([&] { return accepted->receivedSize() == payload.size(); })) << i;
    ASSERT_TRUE(eventually([&] { return clients[i]->receivedSize() == payload.size(); })) << i;
    EXPECT_EQ(accepted->received(), payload);
    EXPECT_EQ(clients[i]->received(), payload);
  }

  std::set<std::thread::id> connectedOn, acceptedOn;
  for (int i = 0; i < kChannels; ++i) {
    connectedOn.insert(clients[i]->servedBy.load());
    acceptedOn.insert(acceptor->handler(i)->servedBy.load());
    EXPECT_FALSE(clients[i]->movedThread) << i;
    EXPECT_FALSE(acceptor->handler(i)->movedThread) << i;
  }
  EXPECT_GE(connectedOn.size(), 2u);
  EXPECT_GE(acceptedOn.size(), 2u);
  // The listening thread serves the server; accepted channels go elsewhere
  // while another thread has room (which one first depends on the loads the
  // connecting channels left at that moment).
  bool elsewhere = false;
  for (int i = 0; i < kChannels; ++i) {
    elsewhere = elsewhere || acceptor->handler(i)->servedBy.load() != acceptor->acceptedOn.load();
  }
  EXPECT_TRUE(elsewhere);
  // Threads start only for channels: each one running has served one.
  std::set<std::thread::id> serving = connectedOn;
  serving.insert(acceptedOn.begin(), acceptedOn.end());
  serving.insert(acceptor->acceptedOn.load());
  EXPECT_EQ(reactorThreads(static_cast<int>(serving.size())), static_cast<int>(serving.size()));

  reactor_->stop();
  EXPECT_EQ(reactorThreads(0), 0);
  for (int i = 0; i < kChannels; ++i) {
    EXPECT_TRUE(clients[i]->closed) << i;
    EXPECT_TRUE(acceptor->handler(i)->closed) << i;
  }
}

// A reactor that serves one connection runs one thread, however many it
// may run; the count is awaited, as a thread of an earlier reactor may still
// be leaving.
TEST_F(SpreadTest, OneChannelRunsOneThread) {
  Common::SmartPtr<TestAcceptor> acceptor(new TestAcceptor());
  // The server lives on a reactor of its own.
  Common::SmartPtr<net::IReactor> other = module_->createReactor(0, 0, 20);
  other->start();
  Common::SmartPtr<net::IChannelServer> server =
      factory_->listen(other, "tcp://127.0.0.1:0", acceptor, nullptr);
  Common::SmartPtr<TestHandler> client(new TestHandler());
  client->queue("one");
  Common::SmartPtr<net::IChannel> channel =
      connect("tcp://127.0.0.1:" + std::to_string(portOf(server)), client);
  ASSERT_TRUE(acceptor->waitFor(0));
  ASSERT_TRUE(eventually([&] { return acceptor->handler(0)->received() == "one"; }));
  // This reactor: one thread; the other: the listening one and the one
  // serving the accepted channel. No other reactor runs in the process.
  EXPECT_EQ(reactorThreads(3), 3);
  other->stop();
  EXPECT_TRUE(eventually([&] { return client->closed.load(); }));
}

// Stopping from a callback of a channel served by another thread than the
// first ends every channel; the reactor starts again afterwards.
TEST_F(SpreadTest, StopFromACallbackOnAnyThreadEndsEveryChannel) {
  class Stopper : public TestHandler {
   public:
    explicit Stopper(net::IReactor* reactor) : reactor_(reactor) {}
    void onRead(net::IReadDataStream* stream) override {
      TestHandler::onRead(stream);
      if (received() == "stop") reactor_->stop();
    }

   private:
    net::IReactor* reactor_;
  };
  class StopAcceptor : public TestAcceptor {
   public:
    explicit StopAcceptor(net::IReactor* reactor) : reactor_(reactor) {}
    net::IChannelHandler* accept(net::IChannel* channel) override {
      TestAcceptor::accept(channel);
      std::lock_guard<std::mutex> hold(mutex_);
      stoppers_.emplace_back(new Stopper(reactor_));
      return stoppers_.back().get();
    }
    Common::SmartPtr<Stopper> stopper(std::size_t index) {
      std::lock_guard<std::mutex> hold(mutex_);
      return stoppers_.at(index);
    }

   private:
    net::IReactor* reactor_;
    std::mutex mutex_;
    std::vector<Common::SmartPtr<Stopper>> stoppers_;
  };
  Common::SmartPtr<StopAcceptor> acceptor(new StopAcceptor(reactor_));
  Common::SmartPtr<net::IChannelServer> server = listen("tcp://127.0.0.1:0", acceptor);
  const std::string uri = "tcp://127.0.0.1:" + std::to_string(portOf(server));
  std::vector<Common::SmartPtr<TestHandler>> clients;
  std::vector<Common::SmartPtr<net::IChannel>> channels;
  for (int i = 0; i < 6; ++i) {
    clients.emplace_back(new TestHandler());
    channels.push_back(connect(uri, clients.back()));
  }
  ASSERT_TRUE(acceptor->waitFor(5));
  clients[5]->queue("stop");
  channels[5]->refresh();
  for (int i = 0; i < 6; ++i) {
    EXPECT_TRUE(eventually([&] { return clients[i]->closed.load(); })) << i;
    EXPECT_TRUE(eventually([&] { return acceptor->stopper(i)->closed.load(); })) << i;
  }
  EXPECT_EQ(reactorThreads(0), 0);

  reactor_->start();
  Common::SmartPtr<net::IChannelServer> again = listen("tcp://127.0.0.1:0", acceptor);
  Common::SmartPtr<TestHandler> late(new TestHandler());
  late->queue("again");
  Common::SmartPtr<net::IChannel> lateChannel =
      connect("tcp://127.0.0.1:" + std::to_string(portOf(again)), late);
  ASSERT_TRUE(acceptor->waitFor(6));
  EXPECT_TRUE(eventually([&] { return acceptor->stopper(6)->received() == "again"; }));
}

// The threads that ran the thread start hook while the test below set it.
std::mutex hookedLock;
std::set<std::thread::id> hooked;

void NoteHookedThread() {
  std::lock_guard<std::mutex> hold(hookedLock);
  hooked.insert(std::this_thread::get_id());
}

// Every reactor thread runs the thread start hook before its loop, as every
// thread the program starts does (crash reporting equips threads there).
TEST_F(SpreadTest, EveryReactorThreadRunsTheThreadStartHookFirst) {
  struct Hook {
    Hook() { Common::PlatformThread::SetStartHook(&NoteHookedThread); }
    ~Hook() { Common::PlatformThread::SetStartHook(nullptr); }
  } hook;
  Common::SmartPtr<net::IReactor> own = module_->createReactor(0, 0, 20);
  own->start();
  Common::SmartPtr<TestAcceptor> acceptor(new TestAcceptor());
  Common::SmartPtr<net::IChannelServer> server =
      factory_->listen(own, "tcp://127.0.0.1:0", acceptor, nullptr);
  const std::string uri = "tcp://127.0.0.1:" + std::to_string(portOf(server));
  constexpr int kChannels = 8;
  std::vector<Common::SmartPtr<TestHandler>> clients;
  std::vector<Common::SmartPtr<net::IChannel>> channels;
  for (int i = 0; i < kChannels; ++i) {
    clients.emplace_back(new TestHandler());
    clients.back()->queue("x");
    channels.push_back(
        factory_->getTransportProtocol("tcp")->connect(own, uri.c_str(), clients.back(), nullptr));
  }
  ASSERT_TRUE(acceptor->waitFor(kChannels - 1));
  std::set<std::thread::id> serving{acceptor->acceptedOn.load()};
  for (int i = 0; i < kChannels; ++i) {
    Common::SmartPtr<TestHandler> accepted = acceptor->handler(i);
    ASSERT_TRUE(eventually([&] { return accepted->received() == "x"; })) << i;
    serving.insert(accepted->servedBy.load());
    serving.insert(clients[i]->servedBy.load());
  }
  EXPECT_GE(serving.size(), 2u);
  {
    std::lock_guard<std::mutex> hold(hookedLock);
    for (const std::thread::id& thread : serving) EXPECT_EQ(hooked.count(thread), 1u) << thread;
  }
  own->stop();
}

}  // namespace
}  // namespace ferrox2test
