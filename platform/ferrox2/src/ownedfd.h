// A descriptor with one owner: closed when the owner goes, moved but never
// copied. The reactor keeps its epoll set, its wake-up eventfd and its
// timerfd in these.
#ifndef FERROX2_SRC_OWNEDFD_H_
#define FERROX2_SRC_OWNEDFD_H_

#include <unistd.h>

#include <utility>

namespace ferrox2 {

class OwnedFd {
 public:
  OwnedFd() = default;
  // Takes `fd`; a negative value (a failed system call) owns nothing.
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes what is owned, if anything.
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

}  // namespace ferrox2

#endif  // FERROX2_SRC_OWNEDFD_H_
