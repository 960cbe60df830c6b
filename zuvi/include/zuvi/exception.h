// The ZUVI::Exception family: every failure the library reports to its
// users and every application error a served method reports to its caller.
//
// An exception carries its message as the narrow or the wide text it was
// made from and converts to the other form on request, in the character set
// of the current locale. Made with `log` true, it writes its message once at
// WARN level to its own class's logger ("ZUVI.Exceptions." and the class),
// never to a base class's logger.
//
// Hierarchy:
//   std::exception
//     Exception
//       RuntimeException
//         RemoteException
//           RemoteNullPointerException
//         InternalException
//       ConnectionLostException, InvalidUseException, TimeOutException,
//       UserException (with an error code), VersionMismatchException
//
// All classes are exported with their type information, so an exception
// thrown in one shared library is caught by type in another. Derived
// exceptions of other libraries (the encodings' internal exceptions) build
// their base with `log` false and write their own line.
#ifndef ZUVI_EXCEPTION_H_
#define ZUVI_EXCEPTION_H_

#include <exception>

#include "zuvi/export.h"

namespace ZUVI {

class ZUVI_EXPORT Exception : public std::exception {
 public:
  // The message must not be null.
  Exception(const char* message, bool log);
  Exception(const wchar_t* message, bool log);
  Exception(const Exception& other);
  // Replaces both texts by the other's; self-assignment changes nothing.
  Exception& operator=(const Exception& other);
  ~Exception() override;

  // The narrow message as given, or the wide one converted to the current
  // locale's character set; "Error message contains invalid characters"
  // when it cannot be converted. The conversion is made once per exception
  // object, in storage of that object (safe for concurrent callers); the
  // pointer stays valid while the exception lives and is not assigned to.
  const char* what() const noexcept override;

  // The wide message as given, or the narrow one converted; the converse of
  // what(), with the wide text L"Error message contains invalid characters".
  virtual const wchar_t* whatW() const noexcept;

 private:
  struct Messages;
  Messages* messages_;  // owned, never null
};

class ZUVI_EXPORT RuntimeException : public Exception {
 public:
  RuntimeException(const char* message, bool log);
  RuntimeException(const wchar_t* message, bool log);
  RuntimeException(const RuntimeException& other);
  RuntimeException& operator=(const RuntimeException& other);
  ~RuntimeException() override;
};

// The connection to the peer has gone.
class ZUVI_EXPORT ConnectionLostException : public Exception {
 public:
  ConnectionLostException(const char* message, bool log);
  ConnectionLostException(const wchar_t* message, bool log);
  ConnectionLostException(const ConnectionLostException& other);
  ConnectionLostException& operator=(const ConnectionLostException& other);
  ~ConnectionLostException() override;
};

// The library was used against its contract (null argument, wrong state).
class ZUVI_EXPORT InvalidUseException : public Exception {
 public:
  InvalidUseException(const char* message, bool log);
  InvalidUseException(const wchar_t* message, bool log);
  InvalidUseException(const InvalidUseException& other);
  InvalidUseException& operator=(const InvalidUseException& other);
  ~InvalidUseException() override;
};

// A wait (for a reply, a connection) expired.
class ZUVI_EXPORT TimeOutException : public Exception {
 public:
  TimeOutException(const char* message, bool log);
  TimeOutException(const wchar_t* message, bool log);
  TimeOutException(const TimeOutException& other);
  TimeOutException& operator=(const TimeOutException& other);
  ~TimeOutException() override;
};

// An application error with its code; the code travels to the caller.
class ZUVI_EXPORT UserException : public Exception {
 public:
  UserException(const int& errorCode, const char* message, bool log);
  UserException(const int& errorCode, const wchar_t* message, bool log);
  UserException(const UserException& other);
  UserException& operator=(const UserException& other);
  ~UserException() override;

  int getErrorCode() const;

 private:
  int errorCode_;
};

// The peer speaks another version of an interface or protocol.
class ZUVI_EXPORT VersionMismatchException : public Exception {
 public:
  VersionMismatchException(const char* message, bool log);
  VersionMismatchException(const wchar_t* message, bool log);
  VersionMismatchException(const VersionMismatchException& other);
  VersionMismatchException& operator=(const VersionMismatchException& other);
  ~VersionMismatchException() override;
};

// A call failed on the serving side.
class ZUVI_EXPORT RemoteException : public RuntimeException {
 public:
  RemoteException(const char* message, bool log);
  RemoteException(const wchar_t* message, bool log);
  RemoteException(const RemoteException& other);
  RemoteException& operator=(const RemoteException& other);
  ~RemoteException() override;
};

// The remote object or method no longer exists.
class ZUVI_EXPORT RemoteNullPointerException : public RemoteException {
 public:
  RemoteNullPointerException(const char* message, bool log);
  RemoteNullPointerException(const wchar_t* message, bool log);
  RemoteNullPointerException(const RemoteNullPointerException& other);
  RemoteNullPointerException& operator=(const RemoteNullPointerException& other);
  ~RemoteNullPointerException() override;
};

// A broken internal invariant of the core; logger
// "ZUVI.Exceptions.Core.InternalException". Narrow messages only.
class ZUVI_EXPORT InternalException : public RuntimeException {
 public:
  InternalException(const char* message, bool log);
  InternalException(const InternalException& other);
  InternalException& operator=(const InternalException& other);
  ~InternalException() override;
};

}  // namespace ZUVI

#endif  // ZUVI_EXCEPTION_H_
