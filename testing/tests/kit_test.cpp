// The test kit: a wait that ends as soon as its condition holds and gives
// up on time, raw sockets that see what the peer did, probes that see this
// process's threads and sockets, the filters of log capture, and a peer
// process that will not quit.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <log4cxx/level.h>
#include <log4cxx/logger.h>

#include "testing/eventually.h"
#include "testing/logcapture.h"
#include "testing/peerprocess.h"
#include "testing/processprobes.h"
#include "testing/rawsocket.h"
#include "testing/scratchdir.h"

namespace kobtest {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

TEST(Eventually, EndsWhenTheConditionHoldsAndGivesUpAfterItsTime) {
  std::atomic<int> polls{0};
  EXPECT_TRUE(eventually([&] { return ++polls == 3; }));
  EXPECT_EQ(polls.load(), 3);

  const Clock::time_point start = Clock::now();
  EXPECT_FALSE(eventually([] { return false; }, milliseconds(50)));
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, milliseconds(50));
  EXPECT_LT(waited, milliseconds(2000));

  // A condition another thread makes true.
  std::atomic<bool> set{false};
  std::thread setter([&] {
    std::this_thread::sleep_for(milliseconds(20));
    set = true;
  });
  EXPECT_TRUE(eventually([&] { return set.load(); }));
  setter.join();
}

TEST(Eventually, AwaitValueReturnsTheLastSampleEvenWhenTheTimeRanOut) {
  int next = 0;
  EXPECT_EQ(awaitValue([&] { return ++next; }, [](int v) { return v >= 5; }), 5);
  // Zero time: one sample, then the one after the time-out.
  next = 0;
  EXPECT_EQ(awaitValue([&] { return ++next; }, [](int) { return false; }, milliseconds(0)), 2);
}

TEST(RawSocket, BytesBothWaysThenTheCloseAndTheResetTheOtherSideSees) {
  RawListener listener;
  RawSocket client = RawSocket::connectTo(listener.uri());
  RawSocket server = listener.accept();
  ASSERT_TRUE(server.isOpen());
  ASSERT_TRUE(client.send("hello"));
  EXPECT_EQ(server.receive(5), "hello");
  // Nothing more comes: receive returns what it has when the time is up.
  EXPECT_EQ(server.receive(1, 20), "");
  EXPECT_FALSE(server.awaitClose(20));

  ASSERT_EQ(server.sendFor("bye", 1000), 3u);
  server.close();
  std::string before;
  EXPECT_TRUE(client.awaitClose(5000, &before));
  EXPECT_EQ(before, "bye");
  EXPECT_TRUE(client.closedByPeer());

  // A reset reaches the peer as a failed connection, not as data.
  RawSocket second = RawSocket::connectTo(listener.port());
  RawSocket accepted = listener.accept();
  second.reset();
  EXPECT_FALSE(second.isOpen());
  EXPECT_TRUE(accepted.awaitClose(5000));

  // Moving hands over the descriptor.
  RawSocket moved = std::move(accepted);
  EXPECT_FALSE(accepted.isOpen());
  EXPECT_TRUE(moved.isOpen());
}

TEST(RawSocket, PortsThatRefuseAndListenersThatNeverAnswer) {
  {
    ReservedPort reserved;
    const int unused = reserved.port();
    EXPECT_TRUE(refusesConnections(unused));
    EXPECT_FALSE(acceptsConnections(unused));
    EXPECT_THROW(RawSocket::connectTo(unused), std::runtime_error);
    // A server that reuses addresses may listen on it, on every interface.
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in any = {};
    any.sin_family = AF_INET;
    any.sin_port = htons(static_cast<uint16_t>(unused));
    EXPECT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&any), sizeof(any)), 0);
    EXPECT_EQ(::listen(server, 1), 0);
    EXPECT_TRUE(acceptsConnections(unused));
    ::close(server);
    // Occupied, it refuses such a server.
    reserved.occupy();
    const int late = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::setsockopt(late, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    EXPECT_NE(::bind(late, reinterpret_cast<sockaddr*>(&any), sizeof(any)), 0);
    ::close(late);
  }

  RawListener listener;
  // No connection waiting: accept gives up with a socket that is not open.
  EXPECT_FALSE(listener.accept(20).isOpen());
  EXPECT_TRUE(acceptsConnections(listener.port()));
  EXPECT_FALSE(refusesConnections(listener.port()));

  // A connect to the silent listener stays unanswered.
  SilentListener silent;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(silent.port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  EXPECT_EQ(errno, EINPROGRESS);
  pollfd waiting = {fd, POLLOUT, 0};
  EXPECT_EQ(::poll(&waiting, 1, 100), 0);
  ::close(fd);
}

TEST(ProcessProbes, SeeANamedThreadComeAndGoAndASocketOpenAndClose) {
  const int before = threadsNamed("kobkit.probe");
  std::atomic<bool> leave{false};
  std::thread named([&] {
    pthread_setname_np(pthread_self(), "kobkit.probe");
    while (!leave) std::this_thread::sleep_for(milliseconds(1));
  });
  EXPECT_EQ(awaitThreadsNamed("kobkit.probe", before + 1), before + 1);
  leave = true;
  named.join();
  // Listed until a little after the join.
  EXPECT_EQ(awaitThreadsNamed("kobkit.probe", before), before);

  const int sockets = openSockets();
  {
    RawListener listener;
    EXPECT_EQ(openSockets(), sockets + 1);
  }
  EXPECT_EQ(openSockets(), sockets);
  EXPECT_GT(residentMemory(), 0u);
}

TEST(LogCapture, FiltersByLevelWholeMessageAndPrefix) {
  LogCapture capture("kobkit.capture", log4cxx::Level::getDebug());
  log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("kobkit.capture");
  LOG4CXX_TRACE(logger, "below the level");
  LOG4CXX_DEBUG(logger, "Using table t");
  LOG4CXX_INFO(logger, "Opened db a");
  LOG4CXX_WARN(logger, "Opened db b");
  LOG4CXX_WARN(logger, "Opened db");

  struct Case {
    const char* what;
    LineFilter filter;
    std::vector<std::string> messages;
  };
  const Case cases[] = {
      {"everything", LineFilter(), {"Using table t", "Opened db a", "Opened db b", "Opened db"}},
      {"level", atLevel("WARN"), {"Opened db b", "Opened db"}},
      {"whole message", withMessage("Opened db"), {"Opened db"}},
      {"prefix", startingWith("Opened db "), {"Opened db a", "Opened db b"}},
      {"not the prefix", notStartingWith("Using "), {"Opened db a", "Opened db b", "Opened db"}},
      {"level and prefix", atLevel("INFO").startingWith("Opened"), {"Opened db a"}},
      {"prefix and not", startingWith("Opened").notStartingWith("Opened db "), {"Opened db"}},
      {"nothing kept", atLevel("ERROR"), {}},
  };

  for (const Case& c : cases) {
    EXPECT_EQ(capture.messages(c.filter), c.messages) << c.what;
    EXPECT_EQ(capture.count(c.filter), static_cast<int>(c.messages.size())) << c.what;
  }
}

// A peer that exits when told "quit" ends quietly with its own status; one
// that ignores it is killed and reaped once the quit patience is over, and
// the running test fails with the program and its pid named.
TEST(PeerProcess, APeerThatIgnoresQuitIsKilledAndFailsTheTest) {
  ScratchDir dir("kobkit-peer");
  const std::string obeys = dir.file("obeys");
  const std::string deaf = dir.file("deaf");
  writeFile(obeys, "#!/bin/sh\necho tcp://127.0.0.1:1\nread line\nexit 3\n");
  writeFile(deaf, "#!/bin/sh\necho tcp://127.0.0.1:1\nexec sleep 600\n");
  ASSERT_EQ(::chmod(obeys.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(deaf.c_str(), 0755), 0);

  {
    PeerProcess peer(obeys);
    EXPECT_EQ(peer.uri(), "tcp://127.0.0.1:1");
    const int status = peer.quit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
  }

  auto peer = std::make_unique<PeerProcess>(deaf, 0, milliseconds(100));
  const pid_t pid = peer->pid();
  const std::string report =
      "the peer " + deaf + " (pid " + std::to_string(pid) + ") did not exit within 100 ms";
  EXPECT_NONFATAL_FAILURE(peer.reset(), report);
  // Reaped: no child of that pid is left.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace kobtest
