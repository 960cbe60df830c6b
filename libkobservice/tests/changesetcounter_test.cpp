// The process-wide change-set counter (no pull or commit runs in this test
// binary, so this is its first use).
#include <gtest/gtest.h>

#include "category/changesetcounter.h"

namespace {

TEST(ChangeSetCounter, TheFirstChangeSetOfAProcessIsNumberedZeroTheNextOne) {
  EXPECT_EQ(NextChangeSetNumber(), 0);
  EXPECT_EQ(NextChangeSetNumber(), 1);
}

}  // namespace
