// What every test helper program does first: the user's locale and quiet
// logging unless KOB_TEST_LOG names a level, as in the test binaries.
#ifndef ZUVI_TESTS_CHILDPROCESS_HELPERMAIN_H_
#define ZUVI_TESTS_CHILDPROCESS_HELPERMAIN_H_

#include <log4cxx/basicconfigurator.h>
#include <log4cxx/level.h>
#include <log4cxx/logger.h>

#include <cstdlib>

#include "common/userlocale.h"

namespace childtest {

inline void setUpHelper() {
  Common::SetUserLocale();
  log4cxx::BasicConfigurator::configure();
  const char* level = std::getenv("KOB_TEST_LOG");
  log4cxx::Logger::getRootLogger()->setLevel(
      log4cxx::Level::toLevel(level != nullptr ? level : "OFF"));
}

}  // namespace childtest

#endif  // ZUVI_TESTS_CHILDPROCESS_HELPERMAIN_H_
