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

// Fills a missing message from the other one: "<unknown>" first, replaced
// by the converted text when the current locale's character set is known,
// accepted, and the text converts. Throws only allocation failures.
template <typename Target, typename Source, typename Convert>
void fillMissing(Target& target, const Source& source,
                 const typename Target::value_type* unknown, Convert convert) {
  if (!target.empty()) return;
  target = unknown;
  std::string charSet;
  if (!Common::CharSetConverter::getCurrentLocaleCharSet(charSet)) return;
  Common::UCSTransformer transformer;
  if (!transformer.open(charSet, 1.0)) return;
  Target converted;
  try {
    convert(transformer, source, converted);
  } catch (...) {
    return;  // an unconvertible message reads "<unknown>"
  }
  target = converted;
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
    fillMissing(messages_->narrow, messages_->wide, "<unknown>",
                [](Common::UCSTransformer& transformer, const std::wstring& in,
                   std::string& out) { transformer.encodeTo(in, out); });
    return messages_->narrow.c_str();
  } catch (...) {
    return "<unknown>";  // allocation failure while converting
  }
}

const wchar_t* Exception::whatW() const noexcept {
  try {
    fillMissing(messages_->wide, messages_->narrow, L"<unknown>",
                [](Common::UCSTransformer& transformer, const std::string& in,
                   std::wstring& out) { transformer.decodeFrom(in, out); });
    return messages_->wide.c_str();
  } catch (...) {
    return L"<unknown>";
  }
}

}  // namespace net
