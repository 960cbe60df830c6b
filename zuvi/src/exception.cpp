// The ZUVI::Exception family: message records, the WARN line written on
// construction and the conversion between the narrow and the wide message.
// Each exception converts into storage of its own record, once, guarded by a
// once-flag, so no buffer is shared between exceptions or threads and no
// message is cut to a fixed length.
#include "zuvi/exception.h"

#include <cwchar>
#include <mutex>
#include <string>

#include <log4cxx/logger.h>

namespace ZUVI {

namespace {

const char kInvalidCharacters[] = "Error message contains invalid characters";
const wchar_t kInvalidCharactersW[] = L"Error message contains invalid characters";

// Converts with the current locale's multibyte conversion; false when a
// character cannot be represented.
bool toNarrow(const std::wstring& in, std::string& out) {
  std::mbstate_t state{};
  const wchar_t* source = in.c_str();
  const std::size_t length = std::wcsrtombs(nullptr, &source, 0, &state);
  if (length == static_cast<std::size_t>(-1)) return false;
  std::string converted(length, '\0');
  state = std::mbstate_t{};
  source = in.c_str();
  if (std::wcsrtombs(converted.data(), &source, length, &state) != length) return false;
  out.swap(converted);
  return true;
}

bool toWide(const std::string& in, std::wstring& out) {
  std::mbstate_t state{};
  const char* source = in.c_str();
  const std::size_t length = std::mbsrtowcs(nullptr, &source, 0, &state);
  if (length == static_cast<std::size_t>(-1)) return false;
  std::wstring converted(length, L'\0');
  state = std::mbstate_t{};
  source = in.c_str();
  if (std::mbsrtowcs(converted.data(), &source, length, &state) != length) return false;
  out.swap(converted);
  return true;
}

}  // namespace

// Every derived class builds its base without logging and writes its own
// line, so one exception logs once, on the logger of the class made.
#define ZUVI_LOG_ON_CONSTRUCTION(loggerName, message)                                    \
  if (log) {                                                                             \
    static const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger(loggerName);     \
    LOG4CXX_WARN(logger, message);                                                       \
  }

struct Exception::Messages {
  Messages(std::string n, std::wstring w) : narrow(std::move(n)), wide(std::move(w)) {}
  // A copy carries the texts as given; it converts on its own.
  Messages(const Messages& other) : narrow(other.narrow), wide(other.wide) {}

  std::string narrow;  // as given by a narrow constructor, else empty
  std::wstring wide;   // as given by a wide constructor, else empty

  mutable std::once_flag narrowOnce;
  mutable std::string narrowConverted;  // what() of a wide exception
  mutable std::once_flag wideOnce;
  mutable std::wstring wideConverted;  // whatW() of a narrow exception
};

Exception::Exception(const char* message, bool log)
    : messages_(new Messages(message, std::wstring())) {
  ZUVI_LOG_ON_CONSTRUCTION("ZUVI.Exceptions.Exception", message)
}

Exception::Exception(const wchar_t* message, bool log)
    : messages_(new Messages(std::string(), message)) {
  ZUVI_LOG_ON_CONSTRUCTION("ZUVI.Exceptions.Exception", message)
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
  const Messages& m = *messages_;
  if (!m.narrow.empty()) return m.narrow.c_str();
  try {
    std::call_once(m.narrowOnce, [&m] {
      if (!toNarrow(m.wide, m.narrowConverted)) m.narrowConverted = kInvalidCharacters;
    });
    return m.narrowConverted.c_str();
  } catch (...) {
    return kInvalidCharacters;  // no memory for the converted text
  }
}

const wchar_t* Exception::whatW() const noexcept {
  const Messages& m = *messages_;
  if (!m.wide.empty()) return m.wide.c_str();
  try {
    std::call_once(m.wideOnce, [&m] {
      if (!toWide(m.narrow, m.wideConverted)) m.wideConverted = kInvalidCharactersW;
    });
    return m.wideConverted.c_str();
  } catch (...) {
    return kInvalidCharactersW;
  }
}

#define ZUVI_DEFINE_COPY(Class, Base)                                                    \
  Class::Class(const Class& other) : Base(other) {}                                      \
  Class& Class::operator=(const Class& other) {                                          \
    Base::operator=(other);                                                              \
    return *this;                                                                        \
  }                                                                                      \
  Class::~Class() {}

#define ZUVI_DEFINE_EXCEPTION(Class, Base, loggerName)                                   \
  Class::Class(const char* message, bool log) : Base(message, false) {                   \
    ZUVI_LOG_ON_CONSTRUCTION(loggerName, message)                                        \
  }                                                                                      \
  Class::Class(const wchar_t* message, bool log) : Base(message, false) {                \
    ZUVI_LOG_ON_CONSTRUCTION(loggerName, message)                                        \
  }                                                                                      \
  ZUVI_DEFINE_COPY(Class, Base)

ZUVI_DEFINE_EXCEPTION(RuntimeException, Exception, "ZUVI.Exceptions.RuntimeException")
ZUVI_DEFINE_EXCEPTION(ConnectionLostException, Exception,
                      "ZUVI.Exceptions.ConnectionLostException")
ZUVI_DEFINE_EXCEPTION(InvalidUseException, Exception, "ZUVI.Exceptions.InvalidUseException")
ZUVI_DEFINE_EXCEPTION(TimeOutException, Exception, "ZUVI.Exceptions.TimeOutException")
ZUVI_DEFINE_EXCEPTION(VersionMismatchException, Exception,
                      "ZUVI.Exceptions.VersionMismatchException")
ZUVI_DEFINE_EXCEPTION(RemoteException, RuntimeException, "ZUVI.Exceptions.RemoteException")
ZUVI_DEFINE_EXCEPTION(RemoteNullPointerException, RemoteException,
                      "ZUVI.Exceptions.RemoteNullPointerException")

InternalException::InternalException(const char* message, bool log)
    : RuntimeException(message, false) {
  ZUVI_LOG_ON_CONSTRUCTION("ZUVI.Exceptions.Core.InternalException", message)
}
ZUVI_DEFINE_COPY(InternalException, RuntimeException)

UserException::UserException(const int& errorCode, const char* message, bool log)
    : Exception(message, false), errorCode_(errorCode) {
  ZUVI_LOG_ON_CONSTRUCTION("ZUVI.Exceptions.UserException", message)
}

UserException::UserException(const int& errorCode, const wchar_t* message, bool log)
    : Exception(message, false), errorCode_(errorCode) {
  ZUVI_LOG_ON_CONSTRUCTION("ZUVI.Exceptions.UserException", message)
}

UserException::UserException(const UserException& other)
    : Exception(other), errorCode_(other.errorCode_) {}

UserException& UserException::operator=(const UserException& other) {
  Exception::operator=(other);
  errorCode_ = other.errorCode_;
  return *this;
}

UserException::~UserException() {}

int UserException::getErrorCode() const { return errorCode_; }

}  // namespace ZUVI
