// The recorder of the test children's report lines (see recorder.h).
#include "recorder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <set>
#include <stdexcept>

namespace childtest {

namespace {

// An absolute deadline for wait_until, so wakeups that change nothing don't lengthen the total
// wait.
std::chrono::steady_clock::time_point after(int timeoutMs) {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
}

// Repeats send from the offset reached until every byte is out; MSG_NOSIGNAL turns a closed peer
// into an error return instead of SIGPIPE, and an error or zero gives false.
bool writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// The zeroed address leaves the port to the system, and getsockname reads back the one chosen; the
// eventfd wakes the serving thread's poll on release and on destruction.
Recorder::Recorder() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (listenFd_ < 0 || wakeFd_ < 0 ||
      ::bind(listenFd_, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listenFd_, 64) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<struct sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("recorder: cannot listen on the loopback interface");
  }
  port_ = ntohs(address.sin_port);
  // The thread starts last, once every field it reads is set.
  thread_ = std::thread([this] { serve(); });
}

// stopping_ is set under the lock before the wake-up, so the woken thread sees it and returns; the
// client sockets are closed only after join, because clients_ belongs to the thread, and closing
// them ends the children.
Recorder::~Recorder() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stopping_ = true;
  }
  const std::uint64_t one = 1;
  (void)::write(wakeFd_, &one, sizeof(one));
  thread_.join();
  for (const Client& client : clients_) ::close(client.fd);
  ::close(listenFd_);
  ::close(wakeFd_);
}

void Recorder::serve() {
  char buffer[4096];
  for (;;) {
    // Rebuilt every turn because clients come and go: index 0 is the eventfd, 1 the listener, and
    // clients follow from 2 in the order of clients_.
    std::vector<struct pollfd> polled = {{wakeFd_, POLLIN, 0}, {listenFd_, POLLIN, 0}};
    for (const Client& client : clients_) polled.push_back({client.fd, POLLIN, 0});
    // No deadline; a failed poll, such as one interrupted by a signal, just retries.
    if (::poll(polled.data(), polled.size(), -1) < 0) continue;
    std::set<int> released;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (stopping_) return;
      // Connections the test released: closed below.
      for (const Client& client : clients_) {
        // A client with a known pid that is missing from connections_ was released by the test; a
        // client still at pid 0 has not identified itself and cannot be released this way.
        if (client.pid != 0 && connections_.count(client.pid) == 0) released.insert(client.fd);
      }
    }
    // Reading drains the eventfd counter, so the next poll does not return at once.
    if (polled[0].revents != 0) {
      std::uint64_t count;
      (void)::read(wakeFd_, &count, sizeof(count));
    }
    if (polled[1].revents & POLLIN) {
      const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      // A new connection starts with pid 0 until its "pid <n>" line arrives.
      if (fd >= 0) clients_.push_back(Client{fd, 0, {}});
    }
    for (std::size_t i = 2; i < polled.size(); ++i) {
      // Released descriptors are skipped, so no line is recorded after a release.
      if (polled[i].revents == 0 || released.count(polled[i].fd) != 0) continue;
      auto client = std::find_if(clients_.begin(), clients_.end(),
                                 [&](const Client& c) { return c.fd == polled[i].fd; });
      // recv runs without the lock because only this thread touches clients_; the lock is taken
      // afterwards for the shared maps.
      const ssize_t n = ::recv(client->fd, buffer, sizeof(buffer), 0);
      std::lock_guard<std::mutex> guard(mutex_);
      if (n > 0) {
        client->pending.append(buffer, static_cast<std::size_t>(n));
        takeLines(*client);
      } else {
        // End of stream or an error: the connection is closed below, while the lines already taken
        // for the pid stay readable.
        released.insert(client->fd);
      }
      changed_.notify_all();
    }
    if (!released.empty()) {
      std::lock_guard<std::mutex> guard(mutex_);
      // Erasing the pid from connections_ makes send fail for it; a client that never identified
      // erases pid 0, which is never a key.
      for (auto it = clients_.begin(); it != clients_.end();) {
        if (released.count(it->fd) == 0) {
          ++it;
          continue;
        }
        connections_.erase(it->pid);
        ::close(it->fd);
        it = clients_.erase(it);
      }
    }
  }
}

// Takes only complete lines, and the tail waits for its newline: pending "pid 4321\nenv A=1\nen"
// makes the client 4321, stores "env A=1" and keeps "en". Before the pid line, other lines are
// dropped.
void Recorder::takeLines(Client& client) {
  std::size_t end;
  while ((end = client.pending.find('\n')) != std::string::npos) {
    std::string line = client.pending.substr(0, end);
    client.pending.erase(0, end + 1);
    if (client.pid == 0) {
      if (line.rfind("pid ", 0) != 0) continue;
      client.pid = std::stoi(line.substr(4));
      arrivals_.push_back(client.pid);
      connections_[client.pid] = client.fd;
      // Creates an empty list so waitUntil treats the child as known before it reports anything.
      lines_[client.pid];
      continue;
    }
    lines_[client.pid].push_back(std::move(line));
  }
}

// Each arrival is handed out once, in order; 0 on timeout, which is never a child's pid.
int Recorder::nextChild(int timeoutMs) {
  std::unique_lock<std::mutex> guard(mutex_);
  if (!changed_.wait_until(guard, after(timeoutMs),
                           [&] { return arrivals_.size() > nextArrival_; })) {
    return 0;
  }
  return arrivals_[nextArrival_++];
}

// Matches a whole line anywhere in what the child has sent so far, including lines that came
// before this call.
bool Recorder::waitFor(int pid, const std::string& line, int timeoutMs) {
  return waitUntil(
      pid,
      [&](const std::vector<std::string>& sent) {
        return std::find(sent.begin(), sent.end(), line) != sent.end();
      },
      timeoutMs);
}

// done runs under the lock on each wakeup; it is false while the pid has not connected.
bool Recorder::waitUntil(int pid, const std::function<bool(const std::vector<std::string>&)>& done,
                         int timeoutMs) {
  std::unique_lock<std::mutex> guard(mutex_);
  return changed_.wait_until(guard, after(timeoutMs), [&] {
    auto found = lines_.find(pid);
    return found != lines_.end() && done(found->second);
  });
}

// Returns a copy, which the caller reads without the lock.
std::vector<std::string> Recorder::lines(int pid) const {
  std::lock_guard<std::mutex> guard(mutex_);
  auto found = lines_.find(pid);
  return found != lines_.end() ? found->second : std::vector<std::string>{};
}

// The predicate stores the value it last saw, so the result is that value, or "(unset)" after the
// timeout.
std::string Recorder::variable(int pid, const std::string& name, int timeoutMs) {
  std::string value = "(unset)";
  waitUntil(
      pid,
      [&](const std::vector<std::string>& lines) {
        value = reportedVariable(lines, name);
        return value != "(unset)";
      },
      timeoutMs);
  return value;
}

// The serving thread closes sockets under the same lock, so the descriptor stays open during the
// write, and lines to one child don't interleave.
bool Recorder::send(int pid, const std::string& line) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto found = connections_.find(pid);
  return found != connections_.end() && writeAll(found->second, line + "\n");
}

// Only drops the pid from connections_, so send fails at once; the serving thread, woken through
// the eventfd, then closes the socket, which ends the child.
void Recorder::release(int pid) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    connections_.erase(pid);
  }
  const std::uint64_t one = 1;
  (void)::write(wakeFd_, &one, sizeof(one));
}

std::vector<std::string> withPrefix(const std::vector<std::string>& lines,
                                    const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    // rfind at position 0 only tests whether the line starts with the prefix.
    if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
  }
  return out;
}

std::string reportedVariable(const std::vector<std::string>& lines, const std::string& name) {
  // The first matching line wins; later reports of the same name are ignored.
  for (const std::string& value : withPrefix(lines, "env " + name + "=")) return value;
  return "(unset)";
}

bool isVersion4UUID(const std::string& text) {
  // Lowercase hex only, with version digit 4 and variant digit 8, 9, a or b; uppercase text does
  // not match.
  static const std::regex uuid(
      "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(text, uuid);
}

bool isLoopbackURI(const std::string& text) {
  // The port may not begin with 0, so ":0" and ":080" fail; its number of digits is not bounded.
  static const std::regex uri("tcp://127\\.0\\.0\\.1:[1-9][0-9]*");
  return std::regex_match(text, uri);
}

}  // namespace childtest
