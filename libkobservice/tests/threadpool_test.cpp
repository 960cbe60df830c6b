// The retrieval thread pool: finished tasks by owner in completion order,
// failures carried in the result, the stop (queued tasks still run, waiting
// consumers woken, later tasks refused) and a worker that cannot start.
// Tasks are ordered with gates the test opens, never with sleeps.
#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/threadpool.h"
#include "zuvi/exception.h"

namespace {

// A gate a task waits at until the test opens it.
struct Gate {
  std::promise<void> opened;
  std::shared_future<void> wait = opened.get_future().share();
  void open() { opened.set_value(); }
};

TEST(ThreadPool, EachOwnerTakesItsOwnTasksInCompletionOrder) {
  RetrievalPool pool(4);
  int ownerA = 0, ownerB = 0;
  Gate gates[4];
  // Queued A0, B1, A2, B3; they finish in the order 2, 3, 0, 1.
  for (int i = 0; i < 4; ++i)
    pool.enqueue({i % 2 == 0 ? &ownerA : &ownerB, i}, [&gates, i] {
      gates[i].wait.wait();
      return i * 10;
    });
  std::vector<int> finished;
  for (int i : {2, 3, 0, 1}) {
    gates[i].open();
    // Wait until that task has finished before opening the next gate.
    auto task = pool.TakeCompleted(i % 2 == 0 ? &ownerA : &ownerB);
    EXPECT_EQ(task.context.index, i);
    EXPECT_EQ(task.result.get(), i * 10);
    finished.push_back(task.context.index);
  }
  EXPECT_EQ(finished, (std::vector<int>{2, 3, 0, 1}));
}

TEST(ThreadPool, ConsumersNeverTakeEachOthersTasks) {
  RetrievalPool pool(3);
  constexpr int kTasks = 200;
  int owners[2];
  for (int i = 0; i < kTasks; ++i) pool.enqueue({&owners[i % 2], i}, [i] { return i; });
  auto consume = [&pool](int* owner) {
    std::vector<int> got;
    for (int n = 0; n < kTasks / 2; ++n) {
      auto task = pool.TakeCompleted(owner);
      EXPECT_EQ(task.result.get(), task.context.index);
      got.push_back(task.context.index);
    }
    return got;
  };
  auto first = std::async(std::launch::async, consume, &owners[0]);
  auto second = std::async(std::launch::async, consume, &owners[1]);
  for (int i : first.get()) EXPECT_EQ(i % 2, 0);
  for (int i : second.get()) EXPECT_EQ(i % 2, 1);
}

TEST(ThreadPool, AFailedTaskIsTakenNormallyAndRaisesWhenRead) {
  RetrievalPool pool(1);
  int owner;
  pool.enqueue({&owner, 7}, []() -> int { throw ZUVI::UserException(5011, L"no rows", false); });
  auto task = pool.TakeCompleted(&owner);
  EXPECT_EQ(task.context.index, 7);
  try {
    task.result.get();
    FAIL();
  } catch (const ZUVI::UserException& e) {
    EXPECT_EQ(e.getErrorCode(), 5011);
  }
}

TEST(ThreadPool, StopRunsWhatIsQueuedThenRefusesNewTasks) {
  std::atomic<int> ran{0};
  auto pool = std::make_shared<RetrievalPool>(2);
  Gate gate;
  int owner;
  for (int i = 0; i < 50; ++i)
    pool->enqueue({&owner, i}, [&] {
      gate.wait.wait();
      return ++ran;
    });
  std::thread stopper([&] { pool->Stop(); });
  gate.open();
  stopper.join();
  EXPECT_EQ(ran.load(), 50);
  try {
    pool->enqueue({&owner, 0}, [] { return 0; });
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "enqueue on stopped ThreadPool");
  }
  // Finished tasks stay takeable after the stop; then the owner is told.
  for (int i = 0; i < 50; ++i) pool->TakeCompleted(&owner);
  EXPECT_THROW(pool->TakeCompleted(&owner), std::runtime_error);
  pool.reset();  // the destructor after a stop does nothing more
}

TEST(ThreadPool, StopWakesAConsumerWaitingForNothing) {
  RetrievalPool pool(2);
  int owner;
  auto waiting = std::async(std::launch::async, [&] {
    try {
      pool.TakeCompleted(&owner);
      return std::string("taken");
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
  });
  pool.Stop();
  EXPECT_EQ(waiting.get(), "ThreadPool stopped");
}

TEST(ThreadPool, EnqueueRacingTheStopEitherRunsOrIsRefused) {
  for (int round = 0; round < 20; ++round) {
    RetrievalPool pool(2);
    std::atomic<int> ran{0};
    std::atomic<int> accepted{0};
    int owner;
    std::thread producer([&] {
      for (;;) {
        try {
          pool.enqueue({&owner, 0}, [&] { return ++ran; });
          ++accepted;
        } catch (const std::runtime_error&) {
          return;
        }
      }
    });
    while (accepted.load() < 10) std::this_thread::yield();
    pool.Stop();
    producer.join();
    EXPECT_EQ(ran.load(), accepted.load());
  }
}

TEST(ThreadPool, AWorkerThatCannotStartEndsTheOthersAndFails) {
  std::atomic<int> started{0};
  std::atomic<int> ended{0};
  const RetrievalPool::Starter failing = [&](std::function<void()> body) {
    if (started.load() == 2)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    ++started;
    return std::thread([&ended, body] {
      body();
      ++ended;
    });
  };
  EXPECT_THROW(RetrievalPool(4, failing), std::system_error);
  EXPECT_EQ(started.load(), 2);
  EXPECT_EQ(ended.load(), 2);
}

}  // namespace
