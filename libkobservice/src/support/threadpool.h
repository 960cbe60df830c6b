// ThreadPool<R, Context>: a fixed set of worker threads with a first-in,
// first-out queue of tasks, whose finished tasks are collected by owner.
//
// Every task carries a Context with an `owner` pointer (compared by address
// only). A finished task stays, with its result, in one collection shared by
// all consumers; TakeCompleted(owner) hands a consumer its own finished tasks
// in the order they finished. Several consumers share one pool.
//
// Stop() ends the pool: no task is accepted any more, the workers run what
// is queued and are joined, and every consumer waiting in TakeCompleted
// without a finished task of its own is woken with an error. The pool is
// held by shared ownership, so a consumer that still holds it after the stop
// finds it stopped, never destroyed. Neither Stop() nor the destructor may
// run on one of the pool's own workers.
//
// Locks: the queue lock guards the queue and the stop flag; the results lock
// guards the finished tasks, the completion counter and the stopped flag. No
// thread holds both, and neither is held while a task runs.
#ifndef LIBKOBSERVICE_SRC_SUPPORT_THREADPOOL_H_
#define LIBKOBSERVICE_SRC_SUPPORT_THREADPOOL_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "common/platformthread.h"

// The context of one retrieval task: the consumer that takes it back, and the
// consumer's own tag for it.
struct TaskContext {
  void* owner = nullptr;
  int index = 0;
};

template <typename R, typename Context>
class ThreadPool {
 public:
  // One task: its context, the call, and the shared state of its result (the
  // value, or the exception the call raised).
  struct Task {
    Context context;
    std::packaged_task<R()> call;
    std::future<R> result;
  };

  // How a worker thread is started; the default starts a std::thread that
  // runs the thread start hook first (Common::PlatformThread::StartStd). A
  // starter that throws makes the construction fail.
  using Starter = std::function<std::thread(std::function<void()>)>;

  // Starts `threads` workers. When one cannot be started, those already
  // running are stopped and joined, and the starter's exception is raised.
  explicit ThreadPool(std::size_t threads, const Starter& start = DefaultStarter()) {
    workers_.reserve(threads);
    try {
      for (std::size_t i = 0; i < threads; ++i) workers_.push_back(start([this] { WorkerLoop(); }));
    } catch (...) {
      Stop();
      throw;
    }
  }

  ~ThreadPool() { Stop(); }
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  std::size_t Size() const { return workers_.size(); }

  // Queues function(arguments...). Throws std::runtime_error "enqueue on
  // stopped ThreadPool" once the pool is stopping; nothing is queued then.
  template <typename F, typename... Args>
  void enqueue(const Context& context, F&& function, Args&&... arguments) {
    Task task{context,
              std::packaged_task<R()>(
                  std::bind(std::forward<F>(function), std::forward<Args>(arguments)...)),
              {}};
    task.result = task.call.get_future();
    {
      std::lock_guard<std::mutex> lock(queueLock_);
      if (stopping_) throw std::runtime_error("enqueue on stopped ThreadPool");
      queue_.push_back(std::move(task));
    }
    queueCondition_.notify_one();
  }

  // Waits for a finished task whose context's owner is `owner` and hands over
  // the one that finished first. Throws std::runtime_error "ThreadPool
  // stopped" when the pool has stopped and none of the owner's is left.
  Task TakeCompleted(void* owner) {
    std::unique_lock<std::mutex> lock(resultsLock_);
    for (;;) {
      for (auto it = completed_.begin(); it != completed_.end(); ++it) {
        if (it->second.context.owner == owner) {
          Task task = std::move(it->second);
          completed_.erase(it);
          return task;
        }
      }
      if (stopped_) throw std::runtime_error("ThreadPool stopped");
      resultsCondition_.wait(lock);
    }
  }

  // Stops the pool as the header says; a second call does nothing.
  void Stop() {
    std::lock_guard<std::mutex> stopping(stopLock_);
    {
      std::lock_guard<std::mutex> lock(queueLock_);
      stopping_ = true;
    }
    queueCondition_.notify_all();
    for (std::thread& worker : workers_)
      if (worker.joinable()) worker.join();
    {
      std::lock_guard<std::mutex> lock(resultsLock_);
      stopped_ = true;
    }
    resultsCondition_.notify_all();
  }

 private:
  static Starter DefaultStarter() {
    return [](std::function<void()> body) {
      return Common::PlatformThread::StartStd(std::move(body));
    };
  }

  void WorkerLoop() {
    for (;;) {
      Task task;
      {
        std::unique_lock<std::mutex> lock(queueLock_);
        queueCondition_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;  // stopping, and nothing left to run
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task.call();  // an exception of the function lands in the result
      {
        std::lock_guard<std::mutex> lock(resultsLock_);
        completed_.emplace(++completions_, std::move(task));
      }
      resultsCondition_.notify_all();
    }
  }

  std::vector<std::thread> workers_;
  std::mutex stopLock_;  // one Stop at a time
  std::deque<Task> queue_;
  std::mutex queueLock_;
  std::condition_variable queueCondition_;
  std::map<long long, Task> completed_;
  std::mutex resultsLock_;
  std::condition_variable resultsCondition_;
  bool stopping_ = false;  // queue lock
  bool stopped_ = false;   // results lock
  long long completions_ = 0;
};

// The retrieval thread pool of the service.
using RetrievalPool = ThreadPool<int, TaskContext>;

#endif  // LIBKOBSERVICE_SRC_SUPPORT_THREADPOOL_H_
