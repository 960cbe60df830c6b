// Entry point of every test binary: the user's locale as every program of the
// system sets it, quiet logging unless KOB_TEST_LOG names a level, then the
// GoogleTest cases.
#include <cstdlib>

#include <gtest/gtest.h>
#include <log4cxx/basicconfigurator.h>
#include <log4cxx/level.h>
#include <log4cxx/logger.h>

#include "common/userlocale.h"

int main(int argc, char** argv) {
  Common::SetUserLocale();
  log4cxx::BasicConfigurator::configure();
  const char* level = std::getenv("KOB_TEST_LOG");
  log4cxx::Logger::getRootLogger()->setLevel(
      log4cxx::Level::toLevel(level != nullptr ? level : "OFF"));
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
