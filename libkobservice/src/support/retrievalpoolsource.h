// RetrievalPoolSource: the retrieval thread pool of a running service,
// started when it is first asked for and stopped once, at the shut-down.
//
// The root object makes one and hands it to every application database
// object it opens, which hands it on to its pulls; all of them share it
// (shared ownership), so whoever still holds it after the stop finds it
// stopped, never destroyed. Thread-safe: one lock (a leaf) over the pool
// pointer and the stopped flag, never held while the pool stops. Logger
// "KOBService.KOB".
#ifndef LIBKOBSERVICE_SRC_SUPPORT_RETRIEVALPOOLSOURCE_H_
#define LIBKOBSERVICE_SRC_SUPPORT_RETRIEVALPOOLSOURCE_H_

#include <memory>
#include <mutex>

#include "support/threadpool.h"

class RetrievalPoolSource {
 public:
  // A pool of `threads` workers when it starts (0: one fewer than the
  // hardware threads; at least 1).
  explicit RetrievalPoolSource(int threads) : threads(threads) {}
  RetrievalPoolSource(const RetrievalPoolSource&) = delete;
  RetrievalPoolSource& operator=(const RetrievalPoolSource&) = delete;

  // The pool, started on the first call. Throws ZUVI::RuntimeException when
  // the pool has been stopped or cannot start.
  std::shared_ptr<RetrievalPool> Get();
  // Stops the pool when it was started (its queued tasks run, its workers
  // are joined); every later Get throws. Must not run on one of its workers.
  void Stop();

 private:
  const int threads;
  std::mutex lock;
  std::shared_ptr<RetrievalPool> pool;  // lock
  bool stopped = false;                 // lock
};

#endif  // LIBKOBSERVICE_SRC_SUPPORT_RETRIEVALPOOLSOURCE_H_
