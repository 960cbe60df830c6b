// Common::LargeBlocks: what is kept and reused, the bounds on what is kept,
// and many threads taking and giving at once.
#include "common/largeblocks.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace LargeBlocks = Common::LargeBlocks;

class LargeBlocksTest : public ::testing::Test {
 protected:
  void SetUp() override { LargeBlocks::clear(); }
  void TearDown() override { LargeBlocks::clear(); }
};

TEST_F(LargeBlocksTest, AKeptBlockServesTheNextSizeItHolds) {
  void* block = LargeBlocks::take(100000);
  std::memset(block, 1, 100000);
  LargeBlocks::give(block);
  EXPECT_EQ(LargeBlocks::idleCount(), 1u);
  EXPECT_GE(LargeBlocks::idleBytes(), 100000u);

  void* larger = LargeBlocks::take(300000);  // too small to serve: a new one
  EXPECT_NE(larger, block);
  void* again = LargeBlocks::take(90000);
  EXPECT_EQ(again, block);
  EXPECT_EQ(LargeBlocks::idleCount(), 0u);
  EXPECT_EQ(LargeBlocks::idleBytes(), 0u);
  LargeBlocks::give(again);
  LargeBlocks::give(larger);
  LargeBlocks::give(nullptr);
  EXPECT_EQ(LargeBlocks::idleCount(), 2u);
}

TEST_F(LargeBlocksTest, SmallAndHugeBlocksAreFreedNotKept) {
  for (std::size_t size :
       {std::size_t(1), LargeBlocks::kSmallest / 2, Common::kLargeBlock, 4 * Common::kLargeBlock}) {
    LargeBlocks::give(LargeBlocks::take(size));
    std::string text;
    text.reserve(size);
    LargeBlocks::giveText(text);
    EXPECT_EQ(text.capacity(), std::string().capacity()) << size;
    EXPECT_EQ(LargeBlocks::idleCount(), 0u) << size;
  }
  // Blocks from malloc count as blocks of the size malloc made.
  LargeBlocks::give(std::malloc(LargeBlocks::kSmallest + 100));
  EXPECT_EQ(LargeBlocks::idleCount(), 1u);
}

// However much a burst of large messages lets go at once, what stays kept
// is bounded by bytes and by count.
TEST_F(LargeBlocksTest, WhatIsKeptStaysWithinItsBounds) {
  for (std::size_t size : {LargeBlocks::kSmallest, std::size_t(900) << 10}) {
    std::vector<void*> blocks;
    std::vector<std::string> texts(100);
    for (int i = 0; i < 100; ++i) {
      blocks.push_back(LargeBlocks::take(size));
      texts[i].reserve(size);
    }
    for (void* block : blocks) LargeBlocks::give(block);
    for (std::string& text : texts) LargeBlocks::giveText(text);
    EXPECT_LE(LargeBlocks::idleBytes(), LargeBlocks::kIdleBytes) << size;
    EXPECT_LE(LargeBlocks::idleCount(), 2 * LargeBlocks::kIdleCount) << size;
    EXPECT_GT(LargeBlocks::idleCount(), 0u) << size;
    LargeBlocks::clear();
    EXPECT_EQ(LargeBlocks::idleBytes(), 0u);
  }
}

TEST_F(LargeBlocksTest, AKeptTextComesBackEmptyWithItsRoom) {
  EXPECT_FALSE(LargeBlocks::hasText());
  EXPECT_TRUE(LargeBlocks::takeText().empty());
  std::string text(70000, 'x');
  const char* buffer = text.data();
  const std::size_t room = text.capacity();
  LargeBlocks::giveText(text);
  EXPECT_TRUE(text.empty());
  EXPECT_TRUE(LargeBlocks::hasText());

  std::string small(LargeBlocks::kSmallest + 10, 'y');
  LargeBlocks::giveText(small);
  std::string taken = LargeBlocks::takeText();  // the one with the most room
  EXPECT_EQ(taken.data(), buffer);
  EXPECT_TRUE(taken.empty());
  EXPECT_EQ(taken.capacity(), room);
  EXPECT_TRUE(LargeBlocks::hasText());
  EXPECT_EQ(LargeBlocks::takeText().size(), 0u);
  EXPECT_FALSE(LargeBlocks::hasText());
}

// Threads take, fill, check and give blocks and texts of several sizes at
// once: no block is handed to two owners (each owner's bytes stay its own).
TEST_F(LargeBlocksTest, ManyThreadsTakeAndGiveAtOnce) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  std::vector<std::thread> threads;
  std::vector<int> wrong(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &wrong] {
      const char mark = static_cast<char>('a' + t);
      for (int i = 0; i < kRounds; ++i) {
        const std::size_t size = LargeBlocks::kSmallest + 4096 * ((t + i) % 40);
        char* block = static_cast<char*>(LargeBlocks::take(size));
        std::memset(block, mark, size);
        std::string text = LargeBlocks::takeText();
        text.assign(size, mark);
        std::this_thread::yield();
        if (block[0] != mark || block[size - 1] != mark) ++wrong[t];
        if (text.find_first_not_of(mark) != std::string::npos) ++wrong[t];
        LargeBlocks::give(block);
        LargeBlocks::giveText(text);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << t;
  EXPECT_LE(LargeBlocks::idleBytes(), LargeBlocks::kIdleBytes);
}

}  // namespace
