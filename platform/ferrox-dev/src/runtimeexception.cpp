// net::RuntimeException: builds its base without logging and logs on its own
// logger, so each exception writes one line at most.
#include "ferrox-dev/runtimeexception.h"

#include <log4cxx/logger.h>

namespace net {

namespace {

log4cxx::LoggerPtr logger() {
  static const log4cxx::LoggerPtr instance =
      log4cxx::Logger::getLogger("ferrox.net.RuntimeException");
  return instance;
}

}  // namespace

RuntimeException::RuntimeException(const char* message, bool log) : Exception(message, false) {
  if (log) LOG4CXX_WARN(logger(), message);
}

RuntimeException::RuntimeException(const wchar_t* message, bool log) : Exception(message, false) {
  if (log) LOG4CXX_WARN(logger(), message);
}

RuntimeException::RuntimeException(const RuntimeException& other) = default;

RuntimeException& RuntimeException::operator=(const RuntimeException& other) = default;

RuntimeException::~RuntimeException() = default;

}  // namespace net
