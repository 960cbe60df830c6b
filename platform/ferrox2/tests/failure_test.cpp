// What goes wrong: refused connections, bind conflicts and unusable URIs
// with their texts, a peer reset under a writer, dead sockets, and channels
// still open when the reactor stops.
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ferrox-dev/runtimeexception.h"
#include "loopback.h"
#include "testing/rawsocket.h"

namespace ferrox2test {
namespace {

// The message of the net::RuntimeException that `action` throws, or a note
// that it threw none.
template <typename Action>
std::string failureOf(Action action) {
  try {
    action();
  } catch (const net::RuntimeException& e) {
    return e.what();
  }
  return "(no exception)";
}

using FailureTest = LoopbackTest;

TEST_F(FailureTest, ConnectAndListenFailuresNameTheAddress) {
  Common::SmartPtr<TestAcceptor> acceptor(new TestAcceptor());
  Common::SmartPtr<net::IChannelServer> server = listen("tcp://127.0.0.1:0", acceptor);
  const std::string taken = "tcp://127.0.0.1:" + std::to_string(portOf(server));
  const kobtest::ReservedPort unused;
  const std::string refused = "tcp://127.0.0.1:" + std::to_string(unused.port());

  struct Case {
    const char* what;
    std::string uri;
    bool listening;
    std::string expected;  // the whole text, or its start when it ends in '*'
  };
  const Case cases[] = {
      {"refused", refused, false, "Unable to connect to '" + refused + "': Connection refused"},
      {"bind conflict", taken, true, "Unable to listen on '" + taken + "': Address already in use"},
      {"no scheme", "127.0.0.1:80", false, "unable to find scheme"},
      {"other scheme", "udp://127.0.0.1:80", false,
       "Unable to connect to 'udp://127.0.0.1:80': scheme 'udp' is not offered"},
      {"other scheme listening", "ws://127.0.0.1:0", true,
       "Unable to listen on 'ws://127.0.0.1:0': scheme 'ws' is not offered"},
      {"no port", "tcp://127.0.0.1", false, "Unable to connect to 'tcp://127.0.0.1': no port"},
      {"unresolvable", "tcp://no-such-host.invalid:80", false,
       "Error resolving hostname no-such-host.invalid: *"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Common::SmartPtr<TestHandler> handler(new TestHandler());
    std::string text = failureOf([&] {
      if (c.listening) {
        listen(c.uri, acceptor);
      } else {
        connect(c.uri, handler);
      }
    });
    if (c.expected.back() == '*') {
      EXPECT_EQ(text.substr(0, c.expected.size() - 1), c.expected.substr(0, c.expected.size() - 1));
    } else {
      EXPECT_EQ(text, c.expected);
    }
  }
  EXPECT_EQ(factory_->getTransportProtocol("ws"), nullptr);
  EXPECT_EQ(factory_->getTransportProtocol(nullptr), nullptr);
  EXPECT_NE(factory_->getTransportProtocol("tcp"), nullptr);
}

TEST_F(FailureTest, PeerResetUnderAWriterNeverRaisesSigpipe) {
  // SIGPIPE keeps its default action here: raising it would end the test.
  Common::SmartPtr<TestAcceptor> acceptor(new TestAcceptor());
  Common::SmartPtr<net::IChannelServer> server = listen("tcp://127.0.0.1:0", acceptor);

  kobtest::RawSocket peer = kobtest::RawSocket::connectTo(portOf(server));
  ASSERT_TRUE(acceptor->waitFor(0));
  Common::SmartPtr<TestHandler> handler = acceptor->handler(0);
  net::IWriteDataStream* stream = acceptor->channel(0)->getWriteStream();

  // The reactor writes through onWrite while this thread writes directly.
  handler->queue(pattern(16 << 20, 6));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    const std::string chunk = pattern(65536, 7);
    while (!done) stream->write(chunk.size(), chunk.data());
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  peer.reset();

  EXPECT_TRUE(eventually([&] { return handler->ended(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  done = true;
  writer.join();
  EXPECT_EQ(stream->write(3, "abc"), 0u);
}

TEST(DeadSocketCheck, EndsSilentChannelsAndSparesBusyOnes) {
  net::IModule* module = GetModule();
  Common::SmartPtr<net::IChannelFactory> factory =
      module->createChannelFactory(net::SocketOptions());
  // Checked every 20 ms, dead after 1 s without a byte.
  Common::SmartPtr<net::IReactor> checking = module->createReactor(20, 1000, 20);
  // No check at all, although the time-out is tiny.
  Common::SmartPtr<net::IReactor> unchecked = module->createReactor(0, 1, 20);
  checking->start();
  unchecked->start();

  Common::SmartPtr<TestAcceptor> acceptor(new TestAcceptor());
  Common::SmartPtr<net::IChannelServer> server =
      factory->listen(unchecked, "tcp://127.0.0.1:0", acceptor, nullptr);
  const std::string uri = "tcp://127.0.0.1:" + std::to_string(portOf(server));
  net::ITransportProtocol* tcp = factory->getTransportProtocol("tcp");

  Common::SmartPtr<TestHandler> silent(new TestHandler());
  Common::SmartPtr<net::IChannel> silentChannel =
      tcp->connect(checking, uri.c_str(), silent, nullptr);
  Common::SmartPtr<TestHandler> busy(new TestHandler());
  Common::SmartPtr<net::IChannel> busyChannel = tcp->connect(checking, uri.c_str(), busy, nullptr);
  ASSERT_TRUE(acceptor->waitFor(1));
  const std::size_t busyIndex =
      std::string(acceptor->channel(0)->getRemoteURI()) == busyChannel->getLocalURI() ? 0 : 1;
  Common::SmartPtr<net::IChannel> busyPeer = acceptor->channel(busyIndex);
  Common::SmartPtr<TestHandler> busyPeerHandler = acceptor->handler(busyIndex);

  // The busy channel receives a byte every 20 ms for 2.5 time-outs.
  for (int i = 0; i < 125; ++i) {
    busyPeer->getWriteStream()->write(1, "x");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(silent->errored) << "silent for more than the time-out";
  EXPECT_FALSE(busy->ended());
  // The busy channel's server side receives nothing, far beyond its
  // reactor's time-out, but that reactor does not check.
  EXPECT_FALSE(busyPeerHandler->ended());

  checking->stop();
  unchecked->stop();
}

TEST_F(FailureTest, StoppingTheReactorEndsOpenChannelsWithOnClose) {
  Common::SmartPtr<TestAcceptor> acceptor(new TestAcceptor());
  Common::SmartPtr<net::IChannelServer> server = listen("tcp://127.0.0.1:0", acceptor);
  Common::SmartPtr<TestHandler> client(new TestHandler());
  Common::SmartPtr<net::IChannel> channel =
      connect("tcp://127.0.0.1:" + std::to_string(portOf(server)), client);
  ASSERT_TRUE(acceptor->waitFor(0));
  reactor_->stop();
  EXPECT_TRUE(client->closed);
  EXPECT_TRUE(acceptor->handler(0)->closed);
  EXPECT_EQ(channel->getWriteStream()->write(1, "x"), 0u);

  // A stopped reactor starts again; a channel made meanwhile waits for it.
  Common::SmartPtr<net::IChannelServer> again = listen("tcp://127.0.0.1:0", acceptor);
  Common::SmartPtr<TestHandler> late(new TestHandler());
  Common::SmartPtr<net::IChannel> lateChannel =
      connect("tcp://127.0.0.1:" + std::to_string(portOf(again)), late);
  late->queue("after restart");
  reactor_->start();
  ASSERT_TRUE(acceptor->waitFor(1));
  EXPECT_TRUE(eventually([&] { return acceptor->handler(1)->received() == "after restart"; }));
}

// Stops the reactor from its accept callback, once `go` is true, and then
// stays in the callback for `lingerMs`.
class StoppingAcceptor : public TestAcceptor {
 public:
  StoppingAcceptor(net::IReactor* reactor, bool go, int lingerMs)
      : go(go), reactor_(reactor), lingerMs_(lingerMs) {}
  net::IChannelHandler* accept(net::IChannel* channel) override {
    net::IChannelHandler* handler = TestAcceptor::accept(channel);
    EXPECT_TRUE(eventually([&] { return go.load(); }));
    reactor_->stop();
    stopped = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(lingerMs_));
    return handler;
  }
  std::atomic<bool> go;
  std::atomic<bool> stopped{false};

 private:
  net::IReactor* const reactor_;
  const int lingerMs_;
};

// A channel accepted while the reactor stops is handed to a serving thread
// that may have ended already: it is still ended with onClose, never left
// queued on a loop that no thread runs. Stopping from inside the acceptor
// makes the handing over come after every other thread has ended.
TEST_F(FailureTest, AChannelAcceptedWhileTheReactorStopsIsEndedWithOnClose) {
  // The first accept waits until every peer has connected, so the others
  // wait in the backlog as it stops the reactor; the accepting thread takes
  // them in the same pass, after the stop.
  Common::SmartPtr<StoppingAcceptor> acceptor(new StoppingAcceptor(reactor_, false, 0));
  Common::SmartPtr<net::IChannelServer> server = listen("tcp://127.0.0.1:0", acceptor);
  std::vector<kobtest::RawSocket> peers;
  for (int i = 0; i < 4; ++i) peers.push_back(kobtest::RawSocket::connectTo(portOf(server)));
  acceptor->go = true;
  ASSERT_TRUE(acceptor->waitFor(0));
  // Whatever was accepted is ended by the time the accepting thread is
  // gone, which the peers see as their connection closing.
  for (kobtest::RawSocket& peer : peers) {
    EXPECT_TRUE(peer.awaitClose(kobtest::kPatienceMs)) << &peer - &peers[0];
  }
  for (std::size_t i = 0; i < acceptor->count(); ++i) {
    EXPECT_TRUE(eventually([&] { return acceptor->handler(i)->closed.load(); })) << i;
  }
}

TEST_F(FailureTest, AStopWaitsForALoopStoppedFromItsOwnThreadToEnd) {
  // The accepting loop stops the reactor from its callback and goes on in
  // it for a while; a stop from the test's thread waits for that loop's
  // tear-down, which closes the listening socket.
  Common::SmartPtr<StoppingAcceptor> acceptor(new StoppingAcceptor(reactor_, true, 300));
  Common::SmartPtr<net::IChannelServer> server = listen("tcp://127.0.0.1:0", acceptor);
  const unsigned short port = portOf(server);
  kobtest::RawSocket peer = kobtest::RawSocket::connectTo(port);
  ASSERT_TRUE(eventually([&] { return acceptor->stopped.load(); }));
  reactor_->stop();
  EXPECT_THROW(kobtest::RawSocket::connectTo(port), std::runtime_error)
      << "the server is closed once stop returns";
  EXPECT_TRUE(peer.awaitClose(kobtest::kPatienceMs));
}

}  // namespace
}  // namespace ferrox2test
