// Entry point of every test binary: the locale and logging every test
// program sets up (testing/logsetup.h), then the GoogleTest cases.
#include <gtest/gtest.h>

#include "testing/logsetup.h"

int main(int argc, char** argv) {
  kobtest::setUpTestProcess();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
