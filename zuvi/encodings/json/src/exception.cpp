// JsonEncoding::InternalException: built on ZUVI::RuntimeException without
// its log line, so that it writes its own line on its own logger.
#include "jsonenc/exception.h"

#include <log4cxx/logger.h>

namespace JsonEncoding {

InternalException::InternalException(const char* message, bool)
    : ZUVI::RuntimeException(message, false) {
  static const log4cxx::LoggerPtr logger =
      log4cxx::Logger::getLogger("ZUVI.Exceptions.JsonEncoding.InternalException");
  LOG4CXX_WARN(logger, message);
}

InternalException::InternalException(const InternalException& other) = default;

InternalException& InternalException::operator=(const InternalException& other) = default;

InternalException::~InternalException() = default;

}  // namespace JsonEncoding
