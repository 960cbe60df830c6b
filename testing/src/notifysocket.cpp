// The test notification socket (see notifysocket.h).
#include "testing/notifysocket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace kobtest {

// The path and its terminating zero must fit in sun_path, which holds 108 bytes on Linux, so the
// path may have at most 107 characters.
NotifySocket::NotifySocket(const std::string& directory) : path_(directory + "/notify") {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path_.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long");
  std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  // bind creates the socket file, and it fails when something already exists at that path.
  if (bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd_);
    throw std::runtime_error("bind failed");
  }
}

// close does not remove the socket file, so it is unlinked here.
NotifySocket::~NotifySocket() {
  close(fd_);
  unlink(path_.c_str());
}

// Receives without blocking until no datagram is waiting. Each datagram becomes one message, and
// one longer than 4096 bytes is cut off.
std::vector<std::string> NotifySocket::take() {
  std::vector<std::string> messages;
  char buffer[4096];
  for (;;) {
    const ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0) break;
    messages.emplace_back(buffer, static_cast<std::size_t>(n));
  }
  return messages;
}

// The number right after the first "(step ": "STATUS=Starting (step 3)..." gives 3. std::stoi
// throws when no digits follow.
int checkPointOf(const std::string& message) {
  const auto at = message.find("(step ");
  if (at == std::string::npos) return -1;
  return std::stoi(message.substr(at + std::strlen("(step ")));
}

}  // namespace kobtest
