// Test support: a test peer in a process of its own (a server program such
// as zuvi_connection_peer), started with pipes to its standard input and
// output. The program takes its dispatcher thread count as its argument,
// prints the local URI of its listen service as its first line, and shuts
// down when told "quit" (or when its input ends).
#ifndef TESTING_PEERPROCESS_H_
#define TESTING_PEERPROCESS_H_

#include <sys/types.h>

#include <string>

namespace kobtest {

class PeerProcess {
 public:
  // Starts the program at `path` with `dispatcherThreads` (0: its default);
  // throws std::runtime_error when it does not report its URI.
  explicit PeerProcess(const std::string& path, int dispatcherThreads = 0);
  // Ends the process unless it ended already: tells it "quit" and waits
  // until it has exited (as quit() does).
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // The local URI of the peer's listen service ("tcp://127.0.0.1:<port>").
  const std::string& uri() const { return uri_; }
  // The process id; -1 once it has ended.
  pid_t pid() const { return pid_; }
  // Kills the process at once (the peer drops every connection).
  void kill();
  // Asks for a graceful shut-down and waits; returns the exit status.
  int quit();

 private:
  pid_t pid_ = -1;
  int toPeer_ = -1;
  int fromPeer_ = -1;
  std::string uri_;
};

}  // namespace kobtest

#endif  // TESTING_PEERPROCESS_H_
