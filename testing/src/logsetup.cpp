// The locale and logging set-up of test programs.
#include "testing/logsetup.h"

#include <cstdlib>

#include <log4cxx/basicconfigurator.h>
#include <log4cxx/level.h>
#include <log4cxx/logger.h>

#include "common/userlocale.h"

namespace kobtest {

void setUpTestProcess() {
  Common::SetUserLocale();
  log4cxx::BasicConfigurator::configure();
  const char* level = std::getenv("KOB_TEST_LOG");
  log4cxx::Logger::getRootLogger()->setLevel(
      log4cxx::Level::toLevel(level != nullptr ? level : "OFF"));
}

}  // namespace kobtest
