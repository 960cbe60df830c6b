// faultsnap as a program links it: the export that ties the program to it,
// and the threads it equips.
#include <signal.h>

#include <new>
#include <thread>

#include <gtest/gtest.h>

#include "faultsnap/faultsnap.h"
#include "faulttesting.h"

namespace {

// The calling thread's alternate signal stack: its size, 0 when it has none.
std::size_t AlternateStackSize() {
  stack_t current = {};
  if (::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) != 0) return 0;
  return current.ss_size;
}

TEST(Faultsnap, IncludeMiniDumpOnlyTiesTheProgramToTheLibrary) { EXPECT_EQ(IncludeMiniDump(), 0); }

TEST(Faultsnap, TheLoadingThreadAndEveryPlatformThreadAreEquipped) {
  // Installed when the library was loaded, before any thread started.
  EXPECT_NE(std::get_new_handler(), nullptr);
  std::size_t platformThread = 0;
  bool newHandler = false;
  faulttest::RunOnPlatformThread([&] {
    platformThread = AlternateStackSize();
    newHandler = std::get_new_handler() != nullptr;
  });
  EXPECT_EQ(platformThread, 256u * 1024u);
  EXPECT_TRUE(newHandler);

  // The loading thread has one too (a stack overflow there is dumped);
  // threads started otherwise have none.
  EXPECT_EQ(AlternateStackSize(), 256u * 1024u);
  std::size_t otherThread = 1;
  std::thread([&] { otherThread = AlternateStackSize(); }).join();
  EXPECT_EQ(otherThread, 0u);
}

}  // namespace
