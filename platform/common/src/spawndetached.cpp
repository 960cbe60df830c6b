// Common::SpawnDetached: the detached start of a child process.
//
// The caller forks a middle process, which starts a session of its own,
// forks the child and exits at once; the caller reaps it, so the child is
// left to init (or to the nearest subreaper) and never becomes the caller's
// zombie. A close-on-exec pipe carries the outcome back: end of file means
// execve succeeded (the pipe closed with it), four bytes are the error
// number of a failed fork or execve.
//
// Between fork and execve only async-signal-safe calls are made: the
// argument and environment arrays are built by the caller beforehand, and
// everything the children need (the descriptor limit) is read before the
// fork. All signals stay blocked in the forking thread across the fork, so
// no handler of the caller runs in a child before its actions are reset.
//
// When the caller asks for the child's process descriptor, the middle
// process opens it (pidfd_open of its own child, which cannot have been
// reaped yet, so the number names the right process) and passes it over a
// close-on-exec datagram socket pair before it exits.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>

#include "common/envmap.h"

namespace Common {

namespace {

// Writes the error number to the pipe and ends the process; for the
// children only.
[[noreturn]] void Fail(int pipeFd, int error) {
  const char* data = reinterpret_cast<const char*>(&error);
  std::size_t left = sizeof(error);
  while (left > 0) {
    const ssize_t written = ::write(pipeFd, data, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  ::_exit(127);
}

// Closes the descriptors from `first` to `last`; close_range when the
// kernel has it, otherwise one close each up to `limit` at most.
// Async-signal-safe.
void CloseRange(unsigned first, unsigned last, unsigned limit) {
  if (first > last) return;
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, first, last, 0) == 0) return;
#endif
  for (unsigned fd = first; fd <= last && fd <= limit; ++fd) ::close(static_cast<int>(fd));
}

// The grandchild: default signal actions and an empty mask, /dev/null on
// 0 to 2, nothing else open but the pipe (close-on-exec), then execve.
[[noreturn]] void RunChild(const char* path, char* const* argv, char* const* envp, int pipeFd,
                           unsigned descriptorLimit) {
  struct sigaction byDefault = {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal == SIGKILL || signal == SIGSTOP) continue;
    (void)::sigaction(signal, &byDefault, nullptr);  // the C library's own refuse: fine
  }
  sigset_t none;
  sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);

  // Keep the pipe clear of 0 to 2, which /dev/null takes next.
  if (pipeFd <= 2) {
    const int moved = ::fcntl(pipeFd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) Fail(pipeFd, errno);
    pipeFd = moved;
  }
  const int null = ::open("/dev/null", O_RDWR);
  if (null < 0) Fail(pipeFd, errno);
  for (int fd = 0; fd <= 2; ++fd) {
    if (null != fd && ::dup2(null, fd) < 0) Fail(pipeFd, errno);
  }
  const unsigned kept = static_cast<unsigned>(pipeFd);
  CloseRange(3, kept - 1, descriptorLimit);
  CloseRange(kept + 1, UINT_MAX, descriptorLimit);
  ::execve(path, argv, envp);
  Fail(pipeFd, errno);
}

// A message of one byte with room for one descriptor, for sending one over
// a socket or receiving one. Points into itself: not to be copied. Builds
// nothing on the heap (the middle process uses it).
struct DescriptorMessage {
  DescriptorMessage() {
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
  }
  DescriptorMessage(const DescriptorMessage&) = delete;
  DescriptorMessage& operator=(const DescriptorMessage&) = delete;

  char byte = 0;
  iovec data = {&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message = {};
};

// Opens the process descriptor of `child` and sends it over `socketFd`;
// nothing is sent when the system has none to give. For the middle process
// only: async-signal-safe.
void SendProcessFd(int socketFd, pid_t child) {
#ifdef SYS_pidfd_open
  const int processFd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  if (processFd < 0) return;
  DescriptorMessage out;
  cmsghdr* header = CMSG_FIRSTHDR(&out.message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  __builtin_memcpy(CMSG_DATA(header), &processFd, sizeof(int));
  while (::sendmsg(socketFd, &out.message, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
#else
  (void)socketFd;
  (void)child;
#endif
}

// The process descriptor the middle process sent, or -1. The middle
// process has ended, so whatever it sent is there to read.
int ReceiveProcessFd(int socketFd) {
  DescriptorMessage in;
  ssize_t received;
  while ((received = ::recvmsg(socketFd, &in.message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC)) < 0 &&
         errno == EINTR) {
  }
  if (received <= 0) return -1;
  for (cmsghdr* header = CMSG_FIRSTHDR(&in.message); header != nullptr;
       header = CMSG_NXTHDR(&in.message, header)) {
    if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS &&
        header->cmsg_len == CMSG_LEN(sizeof(int))) {
      int processFd = -1;
      __builtin_memcpy(&processFd, CMSG_DATA(header), sizeof(int));
      return processFd;
    }
  }
  return -1;
}

// The highest descriptor to close one by one where close_range is missing:
// below the open-file limit, and never more than a million closes.
unsigned DescriptorLimit() {
  constexpr unsigned kMost = 1u << 20;
  struct rlimit limit = {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > kMost) {
    return kMost;
  }
  return limit.rlim_cur > 0 ? static_cast<unsigned>(limit.rlim_cur - 1) : 0;
}

}  // namespace

int SpawnDetached(const char* path, const CStringArray& argv, const CStringArray& envp,
                  int* processFd) {
  if (processFd != nullptr) *processFd = -1;
  if (path == nullptr || argv.size() == 0) return EINVAL;
  const unsigned descriptorLimit = DescriptorLimit();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  // The way back of the process descriptor, when asked for.
  int handOver[2] = {-1, -1};
  if (processFd != nullptr &&
      ::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, handOver) != 0) {
    const int error = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return error;
  }

  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t middle = ::fork();
  if (middle == 0) {
    ::close(fds[0]);
    ::setsid();
    // _Fork: no fork handlers, which are not async-signal-safe.
    const pid_t child = ::_Fork();
    if (child < 0) Fail(fds[1], errno);
    if (child > 0) {
      if (handOver[1] >= 0) SendProcessFd(handOver[1], child);
      ::_exit(0);
    }
    RunChild(path, argv.get(), envp.get(), fds[1], descriptorLimit);
  }
  const int forkError = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::close(fds[1]);
  if (handOver[1] >= 0) ::close(handOver[1]);
  if (middle < 0) {
    ::close(fds[0]);
    if (handOver[0] >= 0) ::close(handOver[0]);
    return forkError;
  }
  int status = 0;
  pid_t waited;
  while ((waited = ::waitpid(middle, &status, 0)) < 0 && errno == EINTR) {
  }
  // A middle process that died before forking the child wrote nothing.
  const bool middleFailed = waited == middle && !(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // End of file: the exec closed the pipe. Otherwise the error number.
  int error = 0;
  char* data = reinterpret_cast<char*>(&error);
  std::size_t got = 0;
  while (got < sizeof(error)) {
    const ssize_t n = ::read(fds[0], data + got, sizeof(error) - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fds[0]);
  const int result = got == 0 ? (middleFailed ? ECHILD : 0)
                              : (got == sizeof(error) && error != 0 ? error : EIO);
  if (handOver[0] >= 0) {
    const int received = ReceiveProcessFd(handOver[0]);
    ::close(handOver[0]);
    if (result == 0) {
      *processFd = received;
    } else if (received >= 0) {
      ::close(received);
    }
  }
  return result;
}

}  // namespace Common
