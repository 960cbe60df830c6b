// Common::FreedMemory: what is let go through the returner is freed on its
// thread, in order, and counted as pending until then; freed memory is handed back after a burst,
// at most once per interval however much is let go; a forked child has a returner of its own, and a
// child forked while other threads allocate is not stuck in the fork.
#include "common/freedmemory.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "testing/eventually.h"

namespace {

namespace FreedMemory = Common::FreedMemory;
using Clock = std::chrono::steady_clock;

TEST(FreedMemory, JobsRunInOrderOffTheCallersThread) {
  std::mutex lock;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  // Each job holds a block it frees when it goes, as a packet's job does.
  for (int i = 0; i < 20; ++i) {
    auto block = std::make_shared<std::vector<char>>(Common::kLargeBlock, 'x');
    FreedMemory::later(block->size(), [&, i, block] {
      std::lock_guard<std::mutex> guard(lock);
      order.push_back(i);
      threads.push_back(std::this_thread::get_id());
    });
  }
  FreedMemory::drain();
  std::lock_guard<std::mutex> guard(lock);
  ASSERT_EQ(order.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
  for (const std::thread::id& id : threads) {
    EXPECT_NE(id, std::this_thread::get_id());
    EXPECT_EQ(id, threads.front());
  }
  // What a job throws goes no further.
  FreedMemory::later(1, [] { throw std::runtime_error("dropped"); });
  FreedMemory::drain();
}

// A burst is handed back once it is over, whatever the sizes let go, and
// once more when all is quiet; a steady stream of memory let go is handed back at most once per
// interval. What the jobs queued and not run yet let go is pending: counted from the queueing until
// the job and what it captured are gone.
TEST(FreedMemory, WhatWaitsToBeFreedIsPendingUntilItIs) {
  FreedMemory::drain();
  const std::size_t before = FreedMemory::pending();
  std::mutex gate;
  std::unique_lock<std::mutex> held(gate);
  // The first job waits at the gate; the second waits behind it.
  FreedMemory::later(3 << 20, [&] { std::lock_guard<std::mutex> pass(gate); });
  FreedMemory::later(5 << 20, [] {});
  EXPECT_EQ(FreedMemory::pending(), before + (8u << 20));
  held.unlock();
  FreedMemory::drain();
  EXPECT_TRUE(kobtest::eventually([&] { return FreedMemory::pending() == before; }));
}

TEST(FreedMemory, HandedBackAfterABurstAndAtMostOncePerInterval) {
  // Small pieces add up: a burst of 64 KiB packets.
  std::size_t before = FreedMemory::returns();
  for (int i = 0; i < 64; ++i) FreedMemory::note(64 << 10);
  // And once more when quiet, for what went uncounted just after it.
  EXPECT_TRUE(kobtest::eventually([&] { return FreedMemory::returns() >= before + 2; }));

  before = FreedMemory::returns();
  const Clock::time_point start = Clock::now();
  while (Clock::now() < start + 4 * FreedMemory::kInterval) {
    FreedMemory::note(FreedMemory::kEnough);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto intervals = static_cast<std::size_t>((Clock::now() - start) / FreedMemory::kInterval);
  EXPECT_LE(FreedMemory::returns() - before, intervals + 1);
  EXPECT_GE(FreedMemory::returns() - before, 1u);
}

TEST(ReturnerInAForkedChild, RunsTheChildsJobs) {
  FreedMemory::later(1, [] {});  // the parent's returner runs
  FreedMemory::drain();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::atomic<bool> ran{false};
    FreedMemory::later(1, [&] { ran = true; });
    FreedMemory::drain();
    ::_exit(ran ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A fork made while other threads allocate, from a thread of its own, as a
// process is started: a child that allocates nothing before it ends (or
// execs) must not be stuck in the fork. Another thread may hold a lock of
// the allocator's shared lists at that moment, which stays held in the
// child; an allocation in the fork itself that the new thread's own (empty)
// cache cannot serve then waits for it for good. The C library's allocator
// takes its locks back in the child; the thread sanitizer's does not.
TEST(FreedMemory, AChildForkedFromAThreadOfItsOwnIsNotStuckInTheFork) {
  FreedMemory::later(1, [] {});  // the returner is made, and watches forks
  FreedMemory::drain();
  std::atomic<bool> stop{false};
  std::vector<std::thread> allocators;
  for (int t = 0; t < 3; ++t)
    allocators.emplace_back([&stop] {
      // Many blocks at once of each small size, so that the shared lists
      // are used.
      std::vector<std::unique_ptr<char[]>> blocks(1000);
      for (std::size_t size = 16; !stop.load(std::memory_order_relaxed);
           size = size >= 512 ? 16 : size + 16) {
        for (auto& block : blocks) block.reset(new char[size]);
        for (auto& block : blocks) block.reset();
      }
    });
  int stuck = 0;
  for (int i = 0; i < 300 && stuck == 0; ++i) {
    std::thread([&stuck] {
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) ::_exit(0);
      int status = 0;
      if (kobtest::eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; })) return;
      ++stuck;
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
    }).join();
  }
  stop = true;
  for (std::thread& t : allocators) t.join();
  EXPECT_EQ(stuck, 0) << "a forked child did not end";
}

}  // namespace
