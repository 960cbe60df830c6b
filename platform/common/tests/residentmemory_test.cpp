// Common::residentMemory: the process's resident memory as the system
// counts it, pages written and only those, also in a forked child.
#include "common/residentmemory.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace {

constexpr std::size_t kMiB = 1 << 20;

TEST(ResidentMemory, CountsPagesOnceWritten) {
  const std::size_t size = 32 * kMiB;
  void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  const std::size_t before = Common::residentMemory();
  EXPECT_GT(before, 0u);
  // Mapped but not written: nothing more resident.
  EXPECT_LT(Common::residentMemory(), before + 8 * kMiB);
  std::memset(mapped, 1, size);
  EXPECT_GE(Common::residentMemory(), before + size - 8 * kMiB);
  ::munmap(mapped, size);
  EXPECT_LT(Common::residentMemory(), before + 8 * kMiB);
}

TEST(ResidentMemory, AForkedChildReadsItsOwn) {
  EXPECT_GT(Common::residentMemory(), 0u);  // the parent's descriptor is open
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::size_t before = Common::residentMemory();
    const std::size_t size = 32 * kMiB;
    void* mapped =
        ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) ::_exit(2);
    std::memset(mapped, 1, size);
    ::_exit(before > 0 && Common::residentMemory() >= before + size - 8 * kMiB ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
