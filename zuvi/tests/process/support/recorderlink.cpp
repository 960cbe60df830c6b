// The test child's recorder connection (see recorderlink.h).
#include "recorderlink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace childtest {

// Port 0 leaves fd_ at -1, so send drops lines and no watcher runs; a failed connect ends the
// child at once with kReleased instead of running unobserved.
RecorderLink::RecorderLink(int port) {
  if (port == 0) return;
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (fd_ < 0 ||
      ::connect(fd_, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) != 0) {
    std::_Exit(kReleased);
  }
  // The pid line goes first, since the recorder only assigns lines to a child after it.
  send("pid " + std::to_string(::getpid()));
  // The detached watcher uses this object for as long as the process lives; it ends the process
  // itself when the connection closes.
  std::thread([this] { watch(); }).detach();
}

// The lock keeps lines sent from several threads whole; a failed send means the test closed the
// connection, so the child ends with kReleased.
void RecorderLink::send(const std::string& line) {
  if (fd_ < 0) return;
  const std::string text = line + "\n";
  std::lock_guard<std::mutex> guard(mutex_);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n <= 0) std::_Exit(kReleased);
    done += static_cast<std::size_t>(n);
  }
}

// Lines from the test wait in received_ and are taken in arrival order.
std::string RecorderLink::receive() {
  std::unique_lock<std::mutex> guard(mutex_);
  arrived_.wait(guard, [&] { return !received_.empty(); });
  std::string line = received_.front();
  received_.pop_front();
  return line;
}

// Takes and drops lines until the watcher ends the process when the connection closes.
void RecorderLink::waitForRelease() {
  for (;;) receive();
}

void RecorderLink::watch() {
  std::string pending;
  char buffer[256];
  for (;;) {
    // Zero or an error means the test closed the connection or ended; _Exit stops the process at
    // once, without destructors or atexit handlers.
    const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
    if (n <= 0) std::_Exit(kReleased);
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      std::lock_guard<std::mutex> guard(mutex_);
      received_.push_back(pending.substr(0, end));
      pending.erase(0, end + 1);
      arrived_.notify_all();
    }
  }
}

}  // namespace childtest
