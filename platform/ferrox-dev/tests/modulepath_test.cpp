// net_getModulePath: the absolute directory of libferrox-dev.so, written
// whole or not at all, never past the length it is given.
#include <stdlib.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ferrox-dev/modulepath.h"

namespace {

// Bytes from the given length onward are preset to this value; any other value there afterwards
// means a write past the limit.
constexpr char kGuard = '\x5a';

std::string libraryDirectory() {
  // Resolved through realpath so it compares with the function's own realpath result; empty when
  // it cannot be resolved.
  char* resolved = realpath(FERROX_DEV_LIB_DIR, nullptr);
  std::string directory = resolved != nullptr ? resolved : "";
  free(resolved);
  return directory;
}

TEST(ModulePath, IsTheAbsoluteDirectoryOfTheLibrary) {
  char buffer[1024];
  net_getModulePath(buffer, sizeof(buffer));
  const std::string directory(buffer);
  EXPECT_EQ(directory, libraryDirectory());
  ASSERT_FALSE(directory.empty());
  EXPECT_EQ(directory.front(), '/');
  EXPECT_NE(directory.back(), '/');
}

TEST(ModulePath, NeverWritesPastLengthAndNeverCutsTheDirectory) {
  const std::string directory = libraryDirectory();
  ASSERT_FALSE(directory.empty());
  const size_t exact = directory.size() + 1;  // with its NUL
  // exact - 1 is one byte short of room for the NUL and must give an empty string; exact and
  // anything larger must give the whole directory.
  for (size_t length :
       {size_t{0}, size_t{1}, size_t{5}, exact - 1, exact, exact + 1, size_t{1024}}) {
    SCOPED_TRACE(length);
    std::vector<char> buffer(length + 64, kGuard);
    net_getModulePath(buffer.data(), length);

    for (size_t i = length; i < buffer.size(); ++i) {
      ASSERT_EQ(buffer[i], kGuard) << "byte " << i << " written";
    }
    // With length 0 nothing is written, not even a NUL, so there is no string to read.
    if (length == 0) continue;
    const std::string written(buffer.data());
    EXPECT_EQ(written, length >= exact ? directory : std::string());
  }
}

// Passes when the call returns without touching memory.
TEST(ModulePath, NullBufferIsIgnored) { net_getModulePath(nullptr, 1024); }

}  // namespace
