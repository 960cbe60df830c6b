// Listen services: the bound URI, finding a service, object URIs, closing,
// a new service after all were stopped, and a burst of connects.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "handshaketexts.h"
#include "servingcore.h"
#include "testing/eventually.h"
#include "testing/rawsocket.h"
#include "zuvi/exception.h"

namespace zuviconntest {
namespace {

TEST(ListenService, ReportsTheBoundPortAndIsFoundByIt) {
  ServingCore server;
  EXPECT_EQ(server.uri.rfind("tcp://127.0.0.1:", 0), 0u) << server.uri;
  EXPECT_NE(server.uri, "tcp://127.0.0.1:0");
  EXPECT_EQ(server.core->getListenService(server.uri.c_str()), server.service);
  EXPECT_EQ(server.core->getListenService("tcp://127.0.0.1:0"), nullptr);
  EXPECT_EQ(server.service->object2uri(server.calculator.get()),
            server.uri + "?" + std::to_string(server.calculator->getId()));
  try {
    server.service->object2uri(nullptr);
    FAIL() << "no exception";
  } catch (const ZUVI::InvalidUseException& e) {
    EXPECT_STREQ(e.what(), "ConnectionService::object2uri: argument 'skeleton' should not be null");
  }
}

TEST(ListenService, AClosedServiceIsGoneAndClosingAgainDoesNothing) {
  ServingCore server;
  Common::SmartPtr<ZUVI::IConnectionService> service(server.service);
  service->close();
  EXPECT_EQ(server.core->getListenService(server.uri.c_str()), nullptr);
  EXPECT_THROW(kobtest::RawSocket::connectTo(server.uri), std::runtime_error);
  service->close();
  server.core->stopListenServices();
  service->close();
  // A new service after the stop gets a new handshake thread and serves.
  ZUVI::IConnectionService* again = server.core->startListenService("tcp://127.0.0.1:0", nullptr);
  server.uri = again->getLocalURI();
  Common::SmartPtr<ZUVI::ICore> client = clientCore();
  EXPECT_EQ(server.stubFrom(client.get())->add(2, 3), 5);
  client->shutdown(false);
}

// Peers that keep connecting to a port until a service listens on it: the
// connections the listening socket holds the moment it listens are
// accepted by the reactor while the core is still recording the service,
// and each gets its handshake answered, none is refused. Several rounds, as
// the reactor and the starting thread race each time.
TEST(ListenService, ConnectionsWaitingAsItStartsListeningAreServed) {
  constexpr int kPeers = 4;
  kobtest::ReservedPort reserved;
  const std::string uri = "tcp://127.0.0.1:" + std::to_string(reserved.port());
  const std::string request = zuvitest::handshakeRequest("binary");
  const std::string answer = zuvitest::handshakeAccepted("binary");
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    Common::SmartPtr<ZUVI::ICore> core = clientCore();
    std::atomic<int> answered{0};
    std::vector<std::thread> peers;
    for (int i = 0; i < kPeers; ++i) {
      peers.emplace_back([&] {
        kobtest::RawSocket raw;
        while (!raw.isOpen()) {
          try {
            raw = kobtest::RawSocket::connectTo(reserved.port());
          } catch (const std::runtime_error&) {
            std::this_thread::yield();  // refused: nothing listens yet
          }
        }
        raw.send(request);
        if (raw.receive(answer.size()) == answer) ++answered;
      });
    }
    core->startListenService(uri.c_str(), nullptr);
    for (std::thread& peer : peers) peer.join();
    EXPECT_EQ(answered.load(), kPeers);
    core->shutdown(false);
  }
}

// A thousand clients connect at once and each asks for a connection: the
// listening socket's backlog takes them all, so not one connect has to be
// repeated by the client's kernel, and every request is answered.
TEST(ListenService, AThousandConnectsAtOnceAreAllAccepted) {
  constexpr int kClients = 1000;
  rlimit files = {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur < 3 * kClients) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4 * kClients);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  }
  ASSERT_GE(files.rlim_cur, 3u * kClients) << "too few descriptors allowed for the test";
  ServingCore server;
  const int port = std::atoi(server.uri.substr(server.uri.rfind(':') + 1).c_str());
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  std::vector<pollfd> clients;
  for (int i = 0; i < kClients; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    clients.push_back(pollfd{fd, POLLOUT, 0});
    const int result = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ASSERT_TRUE(result == 0 || errno == EINPROGRESS) << i;
  }
  const std::string request = zuvitest::handshakeRequest("binary");
  const std::string answer = zuvitest::handshakeAccepted("binary");
  std::vector<std::string> received(kClients);
  std::vector<bool> sent(kClients, false);
  int answered = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (answered < kClients && std::chrono::steady_clock::now() < deadline) {
    ASSERT_GE(::poll(clients.data(), clients.size(), 100), 0);
    for (int i = 0; i < kClients; ++i) {
      pollfd& client = clients[i];
      if ((client.revents & (POLLERR | POLLHUP)) != 0) FAIL() << "client " << i << " was refused";
      if ((client.revents & POLLOUT) != 0 && !sent[i]) {
        ASSERT_EQ(::send(client.fd, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
        sent[i] = true;
        client.events = POLLIN;
      } else if ((client.revents & POLLIN) != 0) {
        char buffer[256];
        const ssize_t got = ::recv(client.fd, buffer, sizeof(buffer), 0);
        ASSERT_GT(got, 0) << "client " << i << " was closed";
        received[i].append(buffer, static_cast<std::size_t>(got));
        if (received[i].size() >= answer.size()) {
          EXPECT_EQ(received[i], answer);
          client.events = 0;
          ++answered;
        }
      }
    }
  }
  EXPECT_EQ(answered, kClients);
  int repeated = 0;
  for (pollfd& client : clients) {
    tcp_info info = {};
    socklen_t length = sizeof(info);
    if (::getsockopt(client.fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
        info.tcpi_total_retrans != 0) {
      ++repeated;
    }
    ::close(client.fd);
  }
  EXPECT_EQ(repeated, 0) << "connects whose SYN the server's backlog dropped";
}

}  // namespace
}  // namespace zuviconntest
