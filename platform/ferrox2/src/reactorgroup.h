// The reactor threads behind one net::IReactor, and the choice of the
// thread that serves a new channel.
//
// A group runs up to maxThreads() loops (ReactorCore), each on a thread of
// its own and each with its own epoll set. The first loop is made with the
// group, the others lazily: a new channel goes to the loop with the least
// load (channels and servers), and when even that one is busy and the
// group may grow, to a new loop. So a process with one connection runs one
// reactor thread, and a server's accepted channels spread over the others
// while its listening sockets stay on the loop that accepts.
//
// A channel stays with its loop for its whole life: its callbacks, its
// refresh and its wake-ups all go to that one loop, so every guarantee a
// single reactor gives one channel holds unchanged. Callbacks of channels
// on different loops run at the same time.
//
// Servers hold the group to hand accepted channels on; the group holds the
// loops, a loop its channels and servers. The cycle ends when the loops are
// stopped (every server leaves its loop) or the group is released.
#ifndef FERROX2_SRC_REACTORGROUP_H_
#define FERROX2_SRC_REACTORGROUP_H_

#include <cstddef>
#include <thread>
#include <vector>

#include "common/lock.h"
#include "common/refcnt.h"
#include "common/smartptr.h"
#include "reactorcore.h"

namespace ferrox2 {

class ReactorGroup : public Common::IRefCnt {
 public:
  // Times as net::IModule::createReactor takes them; `threads` bounds the
  // loops (at least 1). Makes the first loop: throws
  // net::RuntimeException when it cannot be made.
  ReactorGroup(int deadSocketCheckInterval, int deadSocketTimeout, int selectTimeout,
               std::size_t threads);

  // The bound this machine gets: its hardware threads, at least 2 (the
  // loop that accepts and one that serves) and at most 8.
  static std::size_t defaultThreads();

  // Starts every loop made so far (and every later one as it is made);
  // does nothing when running. Throws net::RuntimeException when called
  // on one of the group's own threads.
  void start();
  // Stops every loop at once and waits for all of them to end, also one
  // stopped earlier from its own thread that is still ending. Called from a
  // callback it waits for neither the calling loop (it ends after the
  // callback) nor a loop stopped earlier from its own thread.
  // Every channel ends with onClose, also one the accepting loop hands to a
  // loop that has already ended (see ReactorCore::handOver).
  void stop();
  // The owner is gone: loops refuse registrations from now on.
  void markReleased();

  // The loop that is to serve a new channel (see above). Any thread.
  ReactorCore* forChannel();
  // The loop that listens: the first.
  ReactorCore* forServer() { return first_; }

  std::size_t maxThreads() const { return maxThreads_; }
  // The loops made so far.
  std::size_t threadCount();

 private:
  ~ReactorGroup() override;

  struct Loop {
    Common::SmartPtr<ReactorCore> core;
    std::thread thread;
  };
  // Starts the loop's thread (lock_ held).
  void launch(Loop& loop);

  const int deadSocketCheckInterval_;
  const int deadSocketTimeout_;
  const int selectTimeout_;
  const std::size_t maxThreads_;
  ReactorCore* first_;  // loops_[0].core, fixed for the group's life

  Common::Lock lock_;
  std::vector<Loop> loops_;  // lock_; only grows
  bool running_ = false;     // lock_
  bool released_ = false;    // lock_
};

}  // namespace ferrox2

#endif  // FERROX2_SRC_REACTORGROUP_H_
