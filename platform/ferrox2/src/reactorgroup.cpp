// The reactor threads behind one net::IReactor.
#include "reactorgroup.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <log4cxx/logger.h>

#include "common/platformthread.h"
#include "socketutil.h"

namespace ferrox2 {

namespace {

const log4cxx::LoggerPtr& logger() {
  static const log4cxx::LoggerPtr instance = log4cxx::Logger::getLogger("ferrox2.Reactor");
  return instance;
}

}  // namespace

ReactorGroup::ReactorGroup(int deadSocketCheckInterval, int deadSocketTimeout, int selectTimeout,
                           std::size_t threads)
    : deadSocketCheckInterval_(deadSocketCheckInterval),
      deadSocketTimeout_(deadSocketTimeout),
      selectTimeout_(selectTimeout),
      maxThreads_(std::max<std::size_t>(1, threads)) {
  loops_.reserve(maxThreads_);
  loops_.push_back(
      Loop{new ReactorCore(deadSocketCheckInterval, deadSocketTimeout, selectTimeout), {}});
  first_ = loops_.front().core.get();
}

ReactorGroup::~ReactorGroup() {
  // Threads are joined or detached by stop, which the owner calls first; a
  // thread left here would end the process.
  for (Loop& loop : loops_) {
    if (loop.thread.joinable()) loop.thread.detach();
  }
}

std::size_t ReactorGroup::defaultThreads() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8);
}

std::size_t ReactorGroup::threadCount() {
  Common::ScopedLock hold(lock_);
  return loops_.size();
}

void ReactorGroup::launch(Loop& loop) {
  loop.core->waitUntilIdle();
  Common::SmartPtr<ReactorCore> core = loop.core;
  loop.thread = Common::PlatformThread::StartStd([core] { core->run(); });
}

void ReactorGroup::start() {
  Common::ScopedLock hold(lock_);
  if (running_) return;
  for (Loop& loop : loops_) {
    if (loop.core->onReactorThread())
      throwRuntime("A reactor cannot be restarted from its own thread");
  }
  // A loop stopped from its own thread may still be ending: launch waits.
  for (Loop& loop : loops_) launch(loop);
  running_ = true;
}

void ReactorGroup::stop() {
  std::vector<std::thread> threads;
  std::vector<Common::SmartPtr<ReactorCore>> idle;
  std::vector<uint64_t> runs;  // of each idle loop, to wait for
  bool fromLoop = false;
  {
    Common::ScopedLock hold(lock_);
    running_ = false;
    // Every loop is asked before any is waited for, so they end together.
    for (Loop& loop : loops_) {
      fromLoop = fromLoop || loop.core->onReactorThread();
      if (loop.thread.joinable()) {
        loop.core->requestStop();
        threads.push_back(std::move(loop.thread));
      } else {
        idle.push_back(loop.core);
        runs.push_back(loop.core->runsClaimed());
      }
    }
  }
  for (std::thread& thread : threads) {
    if (thread.get_id() == std::this_thread::get_id()) {
      // Called from a callback: that loop ends after it and cleans up itself.
      thread.detach();
    } else {
      thread.join();
    }
  }
  // A loop stopped earlier from its own thread may still be ending: another
  // thread waits for it as for the others, so that nothing of the loop runs
  // once stop returns (the owner may be going, or the process ending). A
  // loop's own thread does not wait: two ending loops would wait for each
  // other.
  for (std::size_t i = 0; i < idle.size(); ++i) {
    if (!fromLoop) idle[i]->waitForRunToEnd(runs[i]);
    idle[i]->teardownIdle();
  }
}

void ReactorGroup::markReleased() {
  std::vector<Common::SmartPtr<ReactorCore>> cores;
  {
    Common::ScopedLock hold(lock_);
    released_ = true;
    for (Loop& loop : loops_) cores.push_back(loop.core);
  }
  for (auto& core : cores) core->markReleased();
}

ReactorCore* ReactorGroup::forChannel() {
  Common::ScopedLock hold(lock_);
  ReactorCore* best = first_;
  for (Loop& loop : loops_) {
    if (loop.core->load() < best->load()) best = loop.core.get();
  }
  if (best->load() == 0 || loops_.size() >= maxThreads_ || released_) return best;
  try {
    Loop loop{new ReactorCore(deadSocketCheckInterval_, deadSocketTimeout_, selectTimeout_), {}};
    if (running_) launch(loop);
    loops_.push_back(std::move(loop));
    LOG4CXX_DEBUG(logger(),
                  "reactor thread " << loops_.size() << " of " << maxThreads_ << " added");
    return loops_.back().core.get();
  } catch (const std::exception& e) {
    // Out of descriptors or threads: the loops there are serve on.
    LOG4CXX_WARN(logger(), "no further reactor thread: " << e.what());
    return best;
  }
}

}  // namespace ferrox2
