// Test support: a test peer in a process of its own (a server program such
// as zuvi_connection_peer), started with pipes to its standard input and
// output. The program takes its dispatcher thread count as its argument,
// prints the local URI of its listen service as its first line, and shuts
// down when told "quit" (or when its input ends). A peer that does not
// exit when told is killed after a generous wait, and the test fails.
#ifndef TESTING_PEERPROCESS_H_
#define TESTING_PEERPROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace kobtest {

// How long ending a peer waits for it to exit after "quit" before it kills
// it: far more than a slow sanitized run on a loaded machine ever needs.
inline constexpr std::chrono::milliseconds kPeerQuitPatience{60000};

class PeerProcess {
 public:
  // Starts the program at `path` with `dispatcherThreads` (0: its default)
  // and `arguments` after it; throws std::runtime_error when it does not
  // report its URI. `quitPatience`: how long quit() waits for the exit
  // (kPeerQuitPatience but for the kit's own test of a peer that hangs).
  explicit PeerProcess(const std::string& path, int dispatcherThreads = 0,
                       std::chrono::milliseconds quitPatience = kPeerQuitPatience,
                       const std::vector<std::string>& arguments = {});
  // Ends the process unless it ended already, as quit() does.
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // The local URI of the peer's listen service ("tcp://127.0.0.1:<port>").
  const std::string& uri() const { return uri_; }
  // The process id; -1 once it has ended.
  pid_t pid() const { return pid_; }
  // Kills the process at once (the peer drops every connection).
  void kill();
  // Asks for a graceful shut-down ("quit") and waits for the exit, up to
  // the quit patience; a peer still running then is killed (SIGKILL),
  // reaped and reported through reportFailure (testing/failure.h: a line
  // on standard error naming the program and its pid, and a failure of
  // the running test). Returns the wait status (-1 when quit() or kill()
  // ended it before; 0 when something else reaped it).
  int quit();

 private:
  const std::string path_;
  const std::chrono::milliseconds quitPatience_;
  pid_t pid_ = -1;
  int toPeer_ = -1;
  int fromPeer_ = -1;
  std::string uri_;
};

}  // namespace kobtest

#endif  // TESTING_PEERPROCESS_H_
