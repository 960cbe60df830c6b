// Entry point of every test binary: the locale and logging every test
// program sets up (testing/logsetup.h), the kit's failures recorded as the
// running test's (testing/failure.h), then the GoogleTest cases.
#include <gtest/gtest.h>

#include "testing/failure.h"
#include "testing/logsetup.h"

int main(int argc, char** argv) {
  kobtest::setUpTestProcess();
  kobtest::setFailureRecorder([](const std::string& message) { ADD_FAILURE() << message; });
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
