// Channels over real loopback sockets of both families: addresses, moving
// bytes both ways, the reactor's read and write interest, closing.
#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

#include "loopback.h"

namespace ferrox2test {
namespace {

// Each test runs once per entry of kFamilies, and GetParam gives the host of that family.
class ChannelTest : public LoopbackTest, public ::testing::WithParamInterface<Family> {
 protected:
  // Listens on the family's loopback address without a port and connects
  // one client to the reported port.
  void open(ReadMode serverMode = ReadMode(), ReadMode clientMode = ReadMode()) {
    acceptor_ = new TestAcceptor(serverMode);
    server_ = listen(std::string("tcp://") + GetParam().host, acceptor_);
    port_ = portOf(server_);
    // The server was asked for no port, so a port of 0 here would mean the URI did not report the
    // port the system chose.
    ASSERT_NE(port_, 0);
    client_ = new TestHandler(clientMode);
    channel_ = connect(uriFor(GetParam(), port_), client_);
    // This waits until the acceptor has seen the first connection, so the peer's handler and
    // channel exist before the test uses them.
    ASSERT_TRUE(acceptor_->waitFor(0));
    peer_ = acceptor_->handler(0);
    peerChannel_ = acceptor_->channel(0);
  }

  Common::SmartPtr<TestAcceptor> acceptor_;
  Common::SmartPtr<net::IChannelServer> server_;
  unsigned short port_ = 0;
  Common::SmartPtr<TestHandler> client_;
  Common::SmartPtr<net::IChannel> channel_;
  Common::SmartPtr<TestHandler> peer_;
  Common::SmartPtr<net::IChannel> peerChannel_;
};

INSTANTIATE_TEST_SUITE_P(Loopback, ChannelTest, ::testing::ValuesIn(kFamilies),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(ChannelTest, ServerReportsRealPortAndChannelsTheirNumericAddresses) {
  open();
  EXPECT_EQ(server_->getURI(), uriFor(GetParam(), port_));
  EXPECT_EQ(channel_->getRemoteURI(), uriFor(GetParam(), port_));
  // The client's port is chosen by the system, so it is read back from its own local URI.
  unsigned short clientPort = net::URI::FromString(channel_->getLocalURI()).getPort();
  EXPECT_EQ(channel_->getLocalURI(), uriFor(GetParam(), clientPort));
  // The two ends of the one connection must mirror each other's local and remote addresses.
  EXPECT_EQ(std::string(peerChannel_->getLocalURI()), channel_->getRemoteURI());
  EXPECT_EQ(std::string(peerChannel_->getRemoteURI()), channel_->getLocalURI());
  EXPECT_EQ(std::string(channel_->getDescription()),
            std::string(channel_->getLocalURI()) + " <-> " + channel_->getRemoteURI());
}

TEST_P(ChannelTest, MovesLargeTransfersBothWaysThroughShortReadsAndWrites) {
  // With 4096-byte buffers, transfers of 4 MiB (4194304 bytes) and 3 MiB (3145728 bytes) cannot
  // pass in one call each way.
  options_.sendBufferSize = 4096;
  options_.receiveBufferSize = 4096;
  // The options are passed when the factory is created, so it is made again for the smaller
  // buffers to reach the new sockets.
  factory_ = module_->createChannelFactory(options_);
  ReadMode smallReads;
  smallReads.chunk = 1000;
  open(smallReads, smallReads);

  const std::string up = pattern(4 << 20, 1);
  const std::string down = pattern(3 << 20, 2);
  client_->queue(up);
  peer_->queue(down);
  ASSERT_TRUE(eventually(
      [&] { return peer_->receivedSize() == up.size() && client_->receivedSize() == down.size(); },
      std::chrono::seconds(60)));
  EXPECT_TRUE(peer_->received() == up);
  EXPECT_TRUE(client_->received() == down);
  // At least one write and one read on either side had to move less than it asked for.
  EXPECT_GT(client_->shortWrites + peer_->shortWrites, 0);
  EXPECT_GT(client_->shortReads + peer_->shortReads, 0);
  EXPECT_FALSE(client_->ended());
  EXPECT_FALSE(peer_->ended());
}

// With 100 bytes taken per onRead, the 200000 bytes need about 2000 read callbacks. The socket is
// registered without EPOLLET, so any bytes left unread raise EPOLLIN again. The end of the stream
// is only seen when recv returns 0, after every byte has been read.
TEST_P(ChannelTest, ReaderTakingOnePieceEachCallGetsEveryByteBeforeTheClose) {
  ReadMode onePiece;
  onePiece.chunk = 100;
  onePiece.onePerCall = true;
  open(onePiece);

  const std::string bytes = pattern(200000, 3);
  std::size_t sent = 0;
  // A non-blocking write may take only part of the data, so the loop keeps writing from where it
  // stopped.
  ASSERT_TRUE(eventually([&] {
    sent += channel_->getWriteStream()->write(bytes.size() - sent, bytes.data() + sent);
    return sent == bytes.size();
  }));
  channel_->close();
  ASSERT_TRUE(eventually([&] { return peer_->closed.load(); }));
  EXPECT_TRUE(peer_->received() == bytes);
  EXPECT_FALSE(peer_->errored);
  // TcpChannel::close only closes the socket and wakes the loop; the end is reported to the peer's
  // handler alone.
  EXPECT_FALSE(client_->ended()) << "closing a channel reports nothing to its own handler";
}

// prepare asks wantWrite on every pass. Data queued between callbacks is therefore sent on the
// next pass without any wake.
TEST_P(ChannelTest, WantWriteTurningTrueOutsideAnyCallbackIsServed) {
  open();
  long asked = client_->wantWriteCalls;
  ASSERT_TRUE(eventually([&] { return client_->wantWriteCalls > asked + 3; }))
      << "an idle reactor keeps asking";
  client_->queue("hello");
  ASSERT_TRUE(eventually([&] { return peer_->received() == "hello"; }));
  EXPECT_TRUE(client_->allWritten());
}

// A handler that reads nothing in onRead makes the channel stall its read interest for one select
// time-out. Without this, the pending bytes and the end of the stream would wake the loop at once,
// over and over.
TEST_P(ChannelTest, HandlerLeavingBytesUnreadDoesNotMakeTheReactorSpin) {
  ReadMode nothing;
  nothing.nothing = true;
  open(nothing);
  // The bytes are followed by the end of the stream.
  const std::string bytes = pattern(1000, 4);
  ASSERT_EQ(channel_->getWriteStream()->write(bytes.size(), bytes.data()), bytes.size());
  channel_->close();
  ASSERT_TRUE(eventually([&] { return peer_->onReadCalls > 0; }));

  long reads = peer_->onReadCalls;
  long passes = peer_->wantWriteCalls;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  reads = peer_->onReadCalls - reads;
  passes = peer_->wantWriteCalls - passes;
  // With a 20 ms select time-out about 15 passes fit into 300 ms; a spinning
  // reactor makes tens of thousands.
  EXPECT_LT(passes, 1000);
  EXPECT_LT(reads, 200);
  EXPECT_EQ(peer_->receivedSize(), 0u);
  EXPECT_FALSE(peer_->ended()) << "unread bytes come before the end";

  // The bytes and the end are still there for a handler that reads them.
  Common::SmartPtr<TestHandler> reader(new TestHandler());
  // setHandler wakes the loop, and taking the new handler clears the stall. The channel therefore
  // watches for reading again, and the new handler gets the bytes and then the end.
  peerChannel_->setHandler(reader);
  ASSERT_TRUE(eventually([&] { return reader->closed.load(); }));
  EXPECT_TRUE(reader->received() == bytes);
  EXPECT_FALSE(peer_->ended()) << "the end goes to the current handler only";
}

// A handler that answers wantRead with false is not offered its bytes
// (the peer's sending stalls in the sockets' buffers) until it answers true
// again; the peer going away still ends the channel meanwhile. Waits for the
// count of bytes received, as long as a large transfer may take on a loaded
// sanitized run, before it compares them.
TEST_P(ChannelTest, AHeldChannelIsNotReadUntilItAsksAgainAndItsPeersEndStillEndsIt) {
  open();
  // While reading is held, the interest is only EPOLLRDHUP, so bytes stay in the kernel buffers. 4
  // MiB is more than those buffers hold, so the client cannot finish writing.
  peer_->holdReading = true;
  const long passes = peer_->wantWriteCalls;
  // Waiting two passes ensures the hold has set the interest before any bytes arrive.
  ASSERT_TRUE(eventually([&] { return peer_->wantWriteCalls > passes + 1; }));
  const std::string bytes = pattern(4 << 20, 5);
  client_->queue(bytes);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(peer_->onReadCalls, 0);
  EXPECT_FALSE(client_->allWritten()) << "the sender stalls while nothing is read";

  peer_->holdReading = false;
  // refresh wakes the loop, so the changed wantRead is asked now rather than after a time-out.
  peerChannel_->refresh();
  ASSERT_TRUE(eventually([&] { return peer_->receivedSize() == bytes.size(); },
                         std::chrono::seconds(60)));
  EXPECT_TRUE(peer_->received() == bytes);

  peer_->holdReading = true;
  const long more = peer_->wantWriteCalls;
  ASSERT_TRUE(eventually([&] { return peer_->wantWriteCalls > more + 1; }));
  client_->queue("unread");
  // With reading held, the close arrives as EPOLLRDHUP without EPOLLIN, which ends the channel as
  // a normal end.
  channel_->close();
  EXPECT_TRUE(eventually([&] { return peer_->ended(); }));
}

TEST_P(ChannelTest, CloseIsSafeFromOtherThreadsAndIdempotent) {
  open();
  // The peer floods the channel while other threads close it.
  peer_->queue(pattern(8 << 20, 5));
  ASSERT_TRUE(eventually([&] { return client_->receivedSize() > 0; }));
  std::vector<std::thread> closers;
  // The closers race on the lock-guarded closed flag, so only one of them removes and closes the
  // descriptor.
  for (int i = 0; i < 4; ++i) closers.emplace_back([&] { channel_->close(); });
  for (auto& closer : closers) closer.join();
  channel_->close();

  // Once closed, fd_ is -1, so write returns 0 without calling send.
  EXPECT_EQ(channel_->getWriteStream()->write(3, "abc"), 0u);
  ASSERT_TRUE(eventually([&] { return peer_->ended(); }));
  std::size_t seen = client_->receivedSize();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(client_->receivedSize(), seen) << "no callback after close";
  EXPECT_FALSE(client_->ended());
  // The address texts were copied when the channel was built, so they are still readable after the
  // close.
  EXPECT_STREQ(channel_->getRemoteURI(), uriFor(GetParam(), port_).c_str());
}

TEST_P(ChannelTest, ThrowingHandlerEndsOnlyItsOwnChannel) {
  open();
  Common::SmartPtr<TestHandler> second(new TestHandler());
  Common::SmartPtr<net::IChannel> secondChannel = connect(uriFor(GetParam(), port_), second);
  ASSERT_TRUE(acceptor_->waitFor(1));

  // A throw in onRead is caught by the reactor's guard. It ends only the peer's channel, and the
  // client then sees that end.
  peer_->throwInRead = true;
  ASSERT_EQ(channel_->getWriteStream()->write(4, "boom"), 4u);
  ASSERT_TRUE(eventually([&] { return peer_->errored.load(); }));
  ASSERT_TRUE(eventually([&] { return client_->ended(); })) << "the peer sees the end";

  second->throwInWantWrite = true;
  ASSERT_TRUE(eventually([&] { return second->errored.load(); }));

  // The server and a new channel still work.
  Common::SmartPtr<TestHandler> third(new TestHandler());
  Common::SmartPtr<net::IChannel> thirdChannel = connect(uriFor(GetParam(), port_), third);
  // Index 2 is the third connection the acceptor has seen, after the two made above.
  ASSERT_TRUE(acceptor_->waitFor(2));
  third->queue("still serving");
  ASSERT_TRUE(eventually([&] { return acceptor_->handler(2)->received() == "still serving"; }));
}

TEST_P(ChannelTest, RefusingAcceptorClosesTheNewChannel) {
  acceptor_ = new TestAcceptor();
  // A refusing acceptor returns no handler, so the server closes the channel it just made.
  acceptor_->refuse = true;
  server_ = listen(std::string("tcp://") + GetParam().host + ":0", acceptor_);
  client_ = new TestHandler();
  channel_ = connect(uriFor(GetParam(), portOf(server_)), client_);
  ASSERT_TRUE(eventually([&] { return client_->closed.load(); }));
  EXPECT_EQ(acceptor_->count(), 0u);
}

// The server listens on every interface with no port. Its URI must match the name form of the IPv6
// any address with the chosen port, because a wildcard server prints its address with numeric set
// to false.
TEST(DualStack, WildcardServerNamesThisMachineAndSeesIPv4PeersWithoutMappedPrefix) {
  net::IModule* module = GetModule();
  Common::SmartPtr<net::IChannelFactory> factory =
      module->createChannelFactory(net::SocketOptions());
  Common::SmartPtr<net::IReactor> reactor = module->createReactor(0, 0, 20);
  reactor->start();
  Common::SmartPtr<TestAcceptor> acceptor(new TestAcceptor());
  Common::SmartPtr<net::IChannelServer> server =
      factory->listen(reactor, "tcp://:0", acceptor, nullptr);
  unsigned short port = portOf(server);
  ASSERT_NE(port, 0);
  struct sockaddr_in6 any = {};
  any.sin6_family = AF_INET6;
  any.sin6_addr = in6addr_any;
  any.sin6_port = htons(port);
  EXPECT_EQ(server->getURI(), net::URI::FromSockAddr(reinterpret_cast<struct sockaddr*>(&any),
                                                     sizeof(any), false, "tcp")
                                  .ToString());

  Common::SmartPtr<TestHandler> client(new TestHandler());
  Common::SmartPtr<net::IChannel> channel = factory->getTransportProtocol("tcp")->connect(
      reactor, ("tcp://127.0.0.1:" + std::to_string(port)).c_str(), client, nullptr);
  ASSERT_TRUE(acceptor->waitFor(0));
  EXPECT_EQ(std::string(acceptor->channel(0)->getRemoteURI()), channel->getLocalURI());
  EXPECT_EQ(std::string(acceptor->channel(0)->getLocalURI()),
            "tcp://127.0.0.1:" + std::to_string(port));

  // The machine's name reaches the server as well.
  Common::SmartPtr<TestHandler> named(new TestHandler());
  // The server's own URI names the machine, so connecting to it shows that the name resolves to an
  // address the wildcard socket accepts.
  Common::SmartPtr<net::IChannel> namedChannel =
      factory->getTransportProtocol("tcp")->connect(reactor, server->getURI(), named, nullptr);
  EXPECT_TRUE(acceptor->waitFor(1));
  reactor->stop();
}

}  // namespace
}  // namespace ferrox2test
