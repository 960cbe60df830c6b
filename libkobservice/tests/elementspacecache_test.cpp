// The element-space cache's readings: callers that ask for one stored
// element space at once share one reading, waiting without their database
// connection and taking one again before they go on; a reading that fails
// leaves nothing cached, and one of its waiters reads in turn.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "appdb/elementspacecache.h"
#include "testing/eventually.h"

namespace {

TEST(ElementSpaceCache, CallersAtOnceShareOneReadingAndWaitWithoutAConnection) {
  constexpr int kWaiters = 3;
  for (const bool firstFails : {false, true}) {
    SCOPED_TRACE(firstFails ? "the first reading fails" : "the first reading stands");
    ElementSpaceCache cache;
    std::atomic<int> reads{0}, waiting{0};
    std::atomic<bool> release{false};

    // One caller: whether it holds its connection (it does when it calls
    // Read), what it read or took, what it was told.
    struct Caller {
      bool holds = true;
      bool heldWhileReading = true;
      bool read = false;
      std::shared_ptr<SetIdentifier> space;
      std::string failure;
      std::thread thread;
    };
    std::vector<Caller> callers(kWaiters + 1);
    const auto call = [&](Caller& caller, bool first) {
      caller.thread = std::thread([&, first] {
        try {
          caller.space = cache.Read(
              L"Regions",
              [&]() -> std::shared_ptr<SetIdentifier> {
                ++reads;
                caller.read = true;
                caller.heldWhileReading = caller.holds;
                if (first) {
                  kobtest::eventually([&] { return release.load(); });
                  if (firstFails) throw std::runtime_error("the database failed");
                }
                return std::make_shared<SetIdentifier>(L"Regions", L"", false);
              },
              [&] {
                EXPECT_TRUE(caller.holds) << "let go of once";
                caller.holds = false;
                ++waiting;
              },
              [&] {
                EXPECT_FALSE(caller.holds) << "taken again once";
                caller.holds = true;
              });
        } catch (const std::exception& e) {
          caller.failure = e.what();
        }
      });
    };
    call(callers[0], true);
    ASSERT_TRUE(kobtest::eventually([&] { return reads == 1; }));
    for (int k = 1; k <= kWaiters; ++k) call(callers[k], false);
    // Each of the others waits for the first reading, without its
    // connection, before it ends.
    EXPECT_TRUE(kobtest::eventually([&] { return waiting == kWaiters; }));
    release = true;
    for (Caller& caller : callers) caller.thread.join();

    EXPECT_EQ(reads, firstFails ? 2 : 1);
    EXPECT_EQ(callers[0].failure, firstFails ? "the database failed" : "");
    const std::shared_ptr<SetIdentifier> cached = cache.Find(L"Regions");
    ASSERT_TRUE(cached);
    EXPECT_EQ(callers[0].space, firstFails ? nullptr : cached);
    for (const Caller& caller : callers) {
      EXPECT_TRUE(caller.holds) << "every caller has its connection when Read returns";
      EXPECT_TRUE(caller.heldWhileReading) << "a caller reads with its connection";
    }
    for (int k = 1; k <= kWaiters; ++k) {
      EXPECT_EQ(callers[k].failure, "") << k;
      EXPECT_EQ(callers[k].space, cached) << k;
    }
  }
}

// A creation's object published while a reading is under way stays the
// cached one; the reading's caller takes it.
TEST(ElementSpaceCache, AnObjectPublishedDuringAReadingStaysCached) {
  ElementSpaceCache cache;
  const auto created = std::make_shared<SetIdentifier>(L"Regions", L"", false);
  const std::shared_ptr<SetIdentifier> read = cache.Read(
      L"Regions",
      [&] {
        cache.Publish(L"Regions", created);
        return std::make_shared<SetIdentifier>(L"Regions", L"", false);
      },
      [] { ADD_FAILURE() << "nobody else reads"; }, [] { ADD_FAILURE() << "nobody else reads"; });
  EXPECT_EQ(read, created);
  EXPECT_EQ(cache.Find(L"Regions"), created);
}

}  // namespace
