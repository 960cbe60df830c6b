// Common::MappedBlocks: a block given back is taken again with its pages
// (and counted as kept with them) until they are handed back, by the caller or by the returner once the
// block has stayed unused; many threads take and give at once.
#include "common/mappedblocks.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "testing/eventually.h"

namespace {

namespace MappedBlocks = Common::MappedBlocks;
using Clock = std::chrono::steady_clock;

// The pages of `block` that take memory.
std::size_t residentPages(void* block) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> pages(MappedBlocks::kBlock / page);
  if (::mincore(block, MappedBlocks::kBlock, pages.data()) != 0) return 0;
  return static_cast<std::size_t>(std::count_if(pages.begin(), pages.end(),
                                                [](unsigned char p) { return (p & 1) != 0; }));
}

class MappedBlocksTest : public ::testing::Test {
 protected:
  // Nothing kept with its pages from before.
  void SetUp() override { Common::ReturnFreedMemory(); }
  void TearDown() override { Common::ReturnFreedMemory(); }
  static constexpr std::size_t kPages = MappedBlocks::kBlock / 4096;
};

TEST_F(MappedBlocksTest, AGivenBlockIsTakenAgainWithItsPagesUntilHandedBack) {
  auto* block = static_cast<unsigned char*>(MappedBlocks::take());
  EXPECT_EQ(residentPages(block), 0u);
  std::memset(block, 7, MappedBlocks::kBlock);
  MappedBlocks::give(block);
  EXPECT_EQ(residentPages(block), kPages);

  // Kept with its pages: counted as such.
  EXPECT_EQ(MappedBlocks::warmBytes(), MappedBlocks::kBlock);

  // Taken again as it was: no page to fault in.
  auto* again = static_cast<unsigned char*>(MappedBlocks::take());
  ASSERT_EQ(again, block);
  EXPECT_EQ(again[MappedBlocks::kBlock - 1], 7);
  EXPECT_EQ(MappedBlocks::warmBytes(), 0u);
  MappedBlocks::give(again);

  // Handed back: its pages take no memory and read as zeros, and its
  // addresses serve the next take.
  EXPECT_EQ(MappedBlocks::handBack(Clock::time_point::max()), 0u);
  EXPECT_EQ(residentPages(block), 0u);
  EXPECT_EQ(MappedBlocks::warmBytes(), 0u);
  auto* empty = static_cast<unsigned char*>(MappedBlocks::take());
  EXPECT_EQ(empty, block);
  EXPECT_EQ(empty[0], 0);
  EXPECT_EQ(empty[MappedBlocks::kBlock - 1], 0);
  MappedBlocks::give(empty);
  MappedBlocks::give(nullptr);
}

TEST_F(MappedBlocksTest, OnlyBlocksUnusedSinceTheGivenTimeAreHandedBack) {
  void* older = MappedBlocks::take();
  void* newer = MappedBlocks::take();
  std::memset(older, 1, MappedBlocks::kBlock);
  std::memset(newer, 1, MappedBlocks::kBlock);
  MappedBlocks::give(older);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const Clock::time_point between = Clock::now();
  MappedBlocks::give(newer);
  EXPECT_EQ(MappedBlocks::handBack(between), 1u);
  EXPECT_EQ(residentPages(older), 0u);
  EXPECT_EQ(residentPages(newer), kPages);
}

// What the process lets go of is handed back by the returner: a block
// given back and not reused no longer takes memory some time later.
TEST_F(MappedBlocksTest, TheReturnerHandsBackWhatStaysUnused) {
  void* block = MappedBlocks::take();
  std::memset(block, 1, MappedBlocks::kBlock);
  MappedBlocks::give(block);
  Common::FreedMemory::note(MappedBlocks::kBlock);
  EXPECT_TRUE(kobtest::eventually([&] { return residentPages(block) == 0; }));
}

TEST_F(MappedBlocksTest, ThreadsTakeBlocksOfTheirOwn) {
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  std::vector<int> wrong(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int round = 0; round < 200; ++round) {
        std::vector<unsigned char*> mine;
        for (int i = 0; i < 3; ++i) {
          auto* block = static_cast<unsigned char*>(MappedBlocks::take());
          block[0] = block[MappedBlocks::kBlock - 1] = static_cast<unsigned char>(t + 1);
          mine.push_back(block);
        }
        std::this_thread::yield();
        for (unsigned char* block : mine) {
          if (block[0] != t + 1 || block[MappedBlocks::kBlock - 1] != t + 1) ++wrong[t];
          MappedBlocks::give(block);
        }
        if (round % 50 == 0) MappedBlocks::handBack(Clock::now());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << t;
}

}  // namespace
