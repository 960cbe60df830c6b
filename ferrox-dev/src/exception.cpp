// net::Exception: the message record, logging at construction and the
// conversion between the narrow and the wide message. Each exception object
// converts into its own record, never into a buffer shared between threads.
#include "ferrox-dev/exception.h"

#include <string>

#include <log4cxx/logger.h>

#include "common/charsetconverter.h"
#include "common/ucstransformer.h"

namespace net {

struct Exception::Messages {
  std::string narrow;
  std::wstring wide;
};

namespace {

log4cxx::LoggerPtr logger() {
  static const log4cxx::LoggerPtr instance =
      log4cxx::Logger::getLogger("ferrox.net.Exception");
  return instance;
}

// Opens a transformer on the current locale's character set; false when the
// set is unknown or not accepted.
bool openLocaleTransformer(Common::UCSTransformer& transformer) {
  std::string charSet;
  if (!Common::CharSetConverter::getCurrentLocaleCharSet(charSet)) return false;
  return transformer.open(charSet, 1.0);
}

}  // namespace

Exception::Exception(const char* message, bool log)
    : messages_(new Messages{message, std::wstring()}) {
  if (log) LOG4CXX_WARN(logger(), message);
}

Exception::Exception(const wchar_t* message, bool log)
    : messages_(new Messages{std::string(), message}) {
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

const char* Exception::what() const noexcept {
  try {
    if (messages_->narrow.empty()) {
      messages_->narrow = "<unknown>";
      Common::UCSTransformer transformer;
      if (openLocaleTransformer(transformer)) {
        std::string converted;
        try {
          transformer.encodeTo(messages_->wide, converted);
          messages_->narrow = converted;
        } catch (...) {
          // an unconvertible message reads "<unknown>"
        }
      }
    }
    return messages_->narrow.c_str();
  } catch (...) {
    return "<unknown>";  // allocation failure while converting
  }
}

const wchar_t* Exception::whatW() const noexcept {
  try {
    if (messages_->wide.empty()) {
      messages_->wide = L"<unknown>";
      Common::UCSTransformer transformer;
      if (openLocaleTransformer(transformer)) {
        std::wstring converted;
        try {
          transformer.decodeFrom(messages_->narrow, converted);
          messages_->wide = converted;
        } catch (...) {
          // an unconvertible message reads L"<unknown>"
        }
      }
    }
    return messages_->wide.c_str();
  } catch (...) {
    return L"<unknown>";
  }
}

}  // namespace net
