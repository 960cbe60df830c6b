// net::Exception: the message record, logging at construction and the
// conversion between the narrow and the wide message. Each exception object
// converts into its own record, once (see Common::ExceptionMessage).
#include "ferrox-dev/exception.h"

#include <string>

#include <log4cxx/logger.h>

#include "common/exceptionmessage.h"

namespace net {

struct Exception::Messages : Common::ExceptionMessage {
  using ExceptionMessage::ExceptionMessage;
};

namespace {

log4cxx::LoggerPtr logger() {
  static const log4cxx::LoggerPtr instance = log4cxx::Logger::getLogger("ferrox.net.Exception");
  return instance;
}

}  // namespace

Exception::Exception(const char* message, bool log) : messages_(new Messages(message)) {
  if (log) LOG4CXX_WARN(logger(), message);
}

Exception::Exception(const wchar_t* message, bool log) : messages_(new Messages(message)) {
  if (log) LOG4CXX_WARN(logger(), message);
}

Exception::Exception(const Exception& other)
    : std::exception(other), messages_(new Messages(*other.messages_)) {}

Exception& Exception::operator=(const Exception& other) {
  if (this != &other) {
    Messages* copy = new Messages(*other.messages_);
    delete messages_;
    messages_ = copy;
  }
  return *this;
}

Exception::~Exception() { delete messages_; }

const char* Exception::what() const noexcept { return messages_->narrow("<unknown>"); }

const wchar_t* Exception::whatW() const noexcept { return messages_->wide(L"<unknown>"); }

}  // namespace net
