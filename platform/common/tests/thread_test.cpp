// Platform threads (start, join, naming) and per-thread storage.
#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/platformthread.h"
#include "common/threadlocalstorage.h"

namespace {

// Runs a function on a platform thread and waits for it.
template <typename F>
void RunOnPlatformThread(F body, std::size_t stackSize = 0) {
  struct Delegate : Common::PlatformThread::IDelegate {
    explicit Delegate(F& f) : f(f) {}
    void ThreadMain() override { f(); }
    F& f;
  } delegate(body);
  Common::PlatformThreadHandle handle = nullptr;
  ASSERT_TRUE(Common::PlatformThread::Create(stackSize, delegate, &handle));
  ASSERT_NE(handle, nullptr);
  Common::PlatformThread::Join(handle);
}

TEST(PlatformThread, RunsTheDelegateAndJoins) {
  std::atomic<int64_t> id{0};
  RunOnPlatformThread([&] { id = Common::PlatformThread::CurrentId(); });
  EXPECT_NE(id.load(), 0);
  EXPECT_NE(id.load(), Common::PlatformThread::CurrentId());
  // A tiny stack request is raised to the system minimum rather than failing.
  bool ran = false;
  RunOnPlatformThread([&] { ran = true; }, 1);
  EXPECT_TRUE(ran);
  Common::PlatformThread::Join(nullptr);
}

TEST(PlatformThread, AThreadCannotJoinItselfAndDetachesInstead) {
  // Static: it outlives the detached thread.
  static struct Delegate : Common::PlatformThread::IDelegate {
    void ThreadMain() override {
      while (!ready) Common::PlatformThread::Sleep(0);  // Create has stored the handle
      isCurrent = Common::PlatformThread::IsCurrent(handle);
      joined = Common::PlatformThread::Join(handle);
      Common::PlatformThread::Detach(handle);
      done = true;
    }
    Common::PlatformThreadHandle handle = nullptr;
    std::atomic<bool> ready{false}, isCurrent{false}, joined{true}, done{false};
  } delegate;
  ASSERT_TRUE(Common::PlatformThread::Create(0, delegate, &delegate.handle));
  EXPECT_FALSE(Common::PlatformThread::IsCurrent(delegate.handle));
  EXPECT_FALSE(Common::PlatformThread::IsCurrent(nullptr));
  delegate.ready = true;
  while (!delegate.done) Common::PlatformThread::Sleep(1);
  EXPECT_TRUE(delegate.isCurrent);
  EXPECT_FALSE(delegate.joined);
}

TEST(PlatformThread, NamesAreCutToFifteenBytes) {
  struct Case {
    std::string given;
    std::string expected;
  };
  const Case cases[] = {
      {"Default", "Default"},
      {"exactly15chars_", "exactly15chars_"},
      {"DispatcherThread-Priority-7", "DispatcherThrea"},
      // "ä" is two bytes at offsets 14-15: cut before it, not through it.
      {"abcdefghijklmn\xC3\xA4xyz", "abcdefghijklmn"},
      {"", ""},
  };
  for (const Case& c : cases) {
    std::string seen;
    RunOnPlatformThread([&] {
      Common::PlatformThread::SetName(c.given);
      seen = Common::PlatformThread::GetName();
    });
    EXPECT_EQ(seen, c.expected) << "name '" << c.given << "'";
  }
}

// The start hook runs on the new thread, before its delegate; a thread
// started after the hook is cleared runs only its delegate.
thread_local int hookRunsOnThisThread = 0;
std::atomic<int> hookRuns{0};

TEST(PlatformThread, StartHookRunsOnTheNewThreadBeforeTheDelegate) {
  Common::PlatformThread::SetStartHook([] {
    ++hookRunsOnThisThread;
    ++hookRuns;
  });
  int seenByDelegate = -1;
  RunOnPlatformThread([&] { seenByDelegate = hookRunsOnThisThread; });
  Common::PlatformThread::SetStartHook(nullptr);
  EXPECT_EQ(seenByDelegate, 1);
  EXPECT_EQ(hookRuns.load(), 1);
  EXPECT_EQ(hookRunsOnThisThread, 0);  // not on the starting thread

  RunOnPlatformThread([&] { seenByDelegate = hookRunsOnThisThread; });
  EXPECT_EQ(seenByDelegate, 0);
  EXPECT_EQ(hookRuns.load(), 1);
}

// A std::thread started through StartStd runs the hook as a platform thread
// does.
TEST(PlatformThread, StdThreadsStartedThroughStartStdRunTheStartHookFirst) {
  hookRuns = 0;
  Common::PlatformThread::SetStartHook([] {
    ++hookRunsOnThisThread;
    ++hookRuns;
  });
  int seenByBody = -1;
  Common::PlatformThread::StartStd([&] { seenByBody = hookRunsOnThisThread; }).join();
  Common::PlatformThread::SetStartHook(nullptr);
  EXPECT_EQ(seenByBody, 1);
  EXPECT_EQ(hookRuns.load(), 1);
}

TEST(ThreadLocalStorage, EachThreadSeesOnlyItsOwnValue) {
  Common::ThreadLocalStorage slot;
  Common::ThreadLocalStorage otherSlot;
  int mine = 1;
  int theirs = 2;
  slot.set(&mine);
  EXPECT_EQ(slot.get(), &mine);
  EXPECT_EQ(otherSlot.get(), nullptr);
  void* seenBeforeSet = &mine;
  void* seenAfterSet = nullptr;
  RunOnPlatformThread([&] {
    seenBeforeSet = slot.get();
    slot.set(&theirs);
    seenAfterSet = slot.get();
  });
  EXPECT_EQ(seenBeforeSet, nullptr);
  EXPECT_EQ(seenAfterSet, &theirs);
  EXPECT_EQ(slot.get(), &mine);
  slot.set(nullptr);
  EXPECT_EQ(slot.get(), nullptr);
}

}  // namespace
