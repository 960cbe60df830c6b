// A plain blocking TCP client for tests.
#include "rawclient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace zuviconntest {

namespace {

// Milliseconds of the steady clock, so deadlines do not move with the wall time.
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

RawClient::RawClient(const std::string& uri, int receiveBuffer) {
  // Only the port after the last ':' is used; the client always connects to the loopback address.
  const int port = std::atoi(uri.substr(uri.rfind(':') + 1).c_str());
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  // The receive buffer is set before connect so it applies from the connection's start. A value of
  // 0 or less keeps the system's size.
  if (receiveBuffer > 0) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
  }
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd_);
    fd_ = -1;
    throw std::runtime_error("connect failed");
  }
  // TCP_NODELAY sends small writes at once rather than holding them back.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

// Takes over an already connected descriptor, which the destructor closes.
RawClient::RawClient(Adopt connected) : fd_(connected.fd) {
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

RawClient::~RawClient() { close(); }

bool RawClient::send(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising SIGPIPE.
    // An error or a zero return gives false, without saying how much went.
    const ssize_t put = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (put <= 0) return false;
    done += static_cast<std::size_t>(put);
  }
  return true;
}

// Sends without blocking until everything is out or timeoutMs passes, waiting for room in slices
// of at most 100 ms. Returns the bytes sent, fewer than the size when the peer stops reading.
std::size_t RawClient::sendFor(const std::string& bytes, int timeoutMs) {
  std::size_t done = 0;
  const int64_t deadline = nowMs() + timeoutMs;
  while (done < bytes.size()) {
    const ssize_t put =
        ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (put > 0) {
      done += static_cast<std::size_t>(put);
      continue;
    }
    // Only EAGAIN or EWOULDBLOCK mean a full buffer worth waiting on; any other error ends the
    // send.
    if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
    const int64_t left = deadline - nowMs();
    if (left <= 0) break;
    pollfd waiting = {fd_, POLLOUT, 0};
    if (::poll(&waiting, 1, static_cast<int>(std::min<int64_t>(left, 100))) < 0) break;
    // An error or hang-up on the socket also ends the send early.
    if ((waiting.revents & (POLLERR | POLLHUP)) != 0) break;
  }
  return done;
}

// Collects up to count bytes, stopping early at the deadline, on a poll timeout, at end of stream
// or on an error. No recv asks for more than is still missing, so bytes past count stay unread.
std::string RawClient::receive(std::size_t count, int timeoutMs) {
  std::string got;
  const int64_t deadline = nowMs() + timeoutMs;
  while (got.size() < count) {
    const int64_t left = deadline - nowMs();
    if (left <= 0) break;
    pollfd waiting = {fd_, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(left)) <= 0) break;
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, std::min(sizeof(buffer), count - got.size()), 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

// Reads and discards incoming data until recv reports end of stream or an error, which returns
// true. Returns false if the deadline passes first.
bool RawClient::awaitClose(int timeoutMs) {
  const int64_t deadline = nowMs() + timeoutMs;
  for (;;) {
    const int64_t left = deadline - nowMs();
    if (left <= 0) return false;
    pollfd waiting = {fd_, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(left)) <= 0) return false;
    char buffer[4096];
    if (::recv(fd_, buffer, sizeof(buffer), 0) <= 0) return true;
  }
}

void RawClient::reset() {
  if (fd_ < 0) return;
  // A linger of zero seconds makes the following close reset the connection instead of closing it
  // in order.
  linger hard = {1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
  close();
}

// Sets the descriptor to -1, so later calls and the destructor do nothing.
void RawClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// The JSON handshake request for one encoding and the empty resource; accepted builds the answer a
// server gives to it.
std::string RawClient::request(const std::string& encoding) {
  return "{\"request\":{\"encoding\":[\"" + encoding + "\"],\"resource\":\"\"},\"zuvi\":\"1.5\"}";
}

std::string RawClient::accepted(const std::string& encoding) {
  return "{\"result\":{\"encoding\":\"" + encoding + "\"},\"zuvi\":\"1.5\"}";
}

RawListener::RawListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  // Port 0 in the zeroed address lets the system choose a free loopback port, which getsockname
  // reads back for the URI.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(fd_, 16) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ::close(fd_);
    throw std::runtime_error("listen failed");
  }
  uri_ = "tcp://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

RawListener::~RawListener() { ::close(fd_); }

std::unique_ptr<RawClient> RawListener::accept(int timeoutMs) {
  pollfd waiting = {fd_, POLLIN, 0};
  // Returns null if no connection arrives within timeoutMs or if accept fails.
  if (::poll(&waiting, 1, timeoutMs) <= 0) return nullptr;
  const int connected = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (connected < 0) return nullptr;
  return std::make_unique<RawClient>(RawClient::Adopt{connected});
}

// Listens with a backlog of 0 and never accepts, then fills the accept queue so that later
// connects to it go unanswered.
SilentListener::SilentListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(fd_, 0) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot listen");
  }
  port_ = ntohs(address.sin_port);
  // Connect until one connect stays unanswered: the queue is full then.
  for (int i = 0; i < 16; ++i) {
    const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (filler < 0) break;
    fillers_.push_back(filler);
    // A connect that completes at once took a queue slot, so the loop tries the next one.
    if (::connect(filler, reinterpret_cast<sockaddr*>(&address), length) == 0) continue;
    if (errno != EINPROGRESS) break;
    pollfd waiting = {filler, POLLOUT, 0};
    // A pending connect still unanswered after 200 ms means the queue is full. The filler
    // descriptors stay open until destruction to keep it full.
    if (::poll(&waiting, 1, 200) == 0) return;  // unanswered
  }
  // Reached after 16 fillers all connected, or when creating a socket or connecting failed.
  throw std::runtime_error("cannot fill the accept queue");
}

SilentListener::~SilentListener() {
  for (int filler : fillers_) ::close(filler);
  if (fd_ >= 0) ::close(fd_);
}

std::string SilentListener::uri() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

// The second field of statm is the resident size in pages, multiplied here by the page size.
std::size_t residentMemory() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

int openSockets() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code gone;  // the iterator's own descriptor, or one closed meanwhile
    const std::string target = std::filesystem::read_symlink(entry.path(), gone).string();
    // Only descriptors whose link starts with "socket:" count; entries whose link cannot be read
    // are skipped.
    if (!gone && target.rfind("socket:", 0) == 0) ++count;
  }
  return count;
}

}  // namespace zuviconntest
