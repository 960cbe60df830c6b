// The ZUVI::Exception family: message records, the WARN line written on
// construction and the conversion between the narrow and the wide message.
// Each exception converts into storage of its own record, once (see
// Common::ExceptionMessage).
#include "zuvi/exception.h"

#include <log4cxx/logger.h>

#include "common/exceptionmessage.h"
#include "common/logtext.h"

namespace ZUVI {

namespace {

// Passed by what() and whatW() to the message record, one copy in each width, because each
// accessor needs text of its own character type.
const char kInvalidCharacters[] = "Error message contains invalid characters";
const wchar_t kInvalidCharactersW[] = L"Error message contains invalid characters";

}  // namespace

// Every derived class builds its base without logging and writes its own
// line, so one exception logs once, on the logger of the class made. A
// message often quotes what a peer sent: the line carries it escaped and cut
// (Common::logText), the exception itself keeps it whole.
#define ZUVI_LOG_ON_CONSTRUCTION(loggerName, message)                                \
  if (log) {                                                                         \
    static const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger(loggerName); \
    LOG4CXX_WARN(logger, Common::logText(message, Common::kLogMessageLimit));        \
  }

// Exception holds this record through the raw pointer messages_; copying and assignment therefore
// allocate a new record instead of sharing the old one.
struct Exception::Messages : Common::ExceptionMessage {
  using ExceptionMessage::ExceptionMessage;
};

// This logs only when log is true; each expansion of the logging macro has its own static logger,
// fetched on the first line it writes.
Exception::Exception(const char* message, bool log)
    : messages_(
          new Messages(message)){ZUVI_LOG_ON_CONSTRUCTION("ZUVI.Exceptions.Exception", message)}

      // This is the wide counterpart; the record is built from the wide message, and the same
      // macro logs it.
      Exception::Exception(const wchar_t* message, bool log)
    : messages_(
          new Messages(message)){ZUVI_LOG_ON_CONSTRUCTION("ZUVI.Exceptions.Exception", message)}

      // Copies do not log, so copying an exception while it is thrown or caught writes no further
      // WARN line.
      Exception::Exception(const Exception& other)
    : std::exception(other), messages_(new Messages(*other.messages_)) {}

// The copy is made before the old record is deleted: if new throws, this object still holds its
// previous message.
Exception& Exception::operator=(const Exception& other) {
  if (this != &other) {
    Messages* copy = new Messages(*other.messages_);
    delete messages_;
    messages_ = copy;
  }
  return *this;
}

// messages_ is owned solely by this object; the copy operations above keep that invariant.
Exception::~Exception() { delete messages_; }

const char* Exception::what() const noexcept { return messages_->narrow(kInvalidCharacters); }

const wchar_t* Exception::whatW() const noexcept { return messages_->wide(kInvalidCharactersW); }

// Derived copies forward to the base class, which duplicates the message record; derived classes
// add no state of their own.
#define ZUVI_DEFINE_COPY(Class, Base)               \
  Class::Class(const Class& other) : Base(other) {} \
  Class& Class::operator=(const Class& other) {     \
    Base::operator=(other);                         \
    return *this;                                   \
  }                                                 \
  Class::~Class() {}

// Every constructor passes false to its base and then logs under its own loggerName. For example,
// RemoteNullPointerException goes through RemoteException and RuntimeException down to Exception,
// each called with false, so only the RemoteNullPointerException logger writes a line.
#define ZUVI_DEFINE_EXCEPTION(Class, Base, loggerName)                                        \
  Class::Class(const char* message, bool log)                                                 \
      : Base(message, false){ZUVI_LOG_ON_CONSTRUCTION(loggerName, message)} Class::Class(     \
            const wchar_t* message, bool log)                                                 \
      : Base(message, false){ZUVI_LOG_ON_CONSTRUCTION(loggerName, message)} ZUVI_DEFINE_COPY( \
            Class, Base)

ZUVI_DEFINE_EXCEPTION(RuntimeException, Exception, "ZUVI.Exceptions.RuntimeException")
ZUVI_DEFINE_EXCEPTION(ConnectionLostException, Exception, "ZUVI.Exceptions.ConnectionLostException")
ZUVI_DEFINE_EXCEPTION(InvalidUseException, Exception, "ZUVI.Exceptions.InvalidUseException")
ZUVI_DEFINE_EXCEPTION(TimeOutException, Exception, "ZUVI.Exceptions.TimeOutException")
ZUVI_DEFINE_EXCEPTION(VersionMismatchException, Exception,
                      "ZUVI.Exceptions.VersionMismatchException")
ZUVI_DEFINE_EXCEPTION(RemoteException, RuntimeException, "ZUVI.Exceptions.RemoteException")
ZUVI_DEFINE_EXCEPTION(RemoteNullPointerException, RemoteException,
                      "ZUVI.Exceptions.RemoteNullPointerException")

InternalException::InternalException(const char* message, bool log)
    : RuntimeException(message, false){ZUVI_LOG_ON_CONSTRUCTION(
          "ZUVI.Exceptions.Core.InternalException", message)} ZUVI_DEFINE_COPY(InternalException,
                                                                               RuntimeException)

          UserException::UserException(const int& errorCode, const char* message, bool log)
    : Exception(message, false),
      errorCode_(errorCode){ZUVI_LOG_ON_CONSTRUCTION("ZUVI.Exceptions.UserException", message)}

      // The error code is stored next to the message and copied by the copy operations below.
      UserException::UserException(const int& errorCode, const wchar_t* message, bool log)
    : Exception(message, false),
      errorCode_(errorCode){ZUVI_LOG_ON_CONSTRUCTION("ZUVI.Exceptions.UserException", message)}

      UserException::UserException(const UserException& other)
    : Exception(other), errorCode_(other.errorCode_) {}

// The base part is assigned first, which replaces the message record, and then the error code.
UserException& UserException::operator=(const UserException& other) {
  Exception::operator=(other);
  errorCode_ = other.errorCode_;
  return *this;
}

UserException::~UserException() {}

int UserException::getErrorCode() const { return errorCode_; }

}  // namespace ZUVI
