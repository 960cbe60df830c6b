// The default error callbacks of ZUVI::ICompletionHandler: each throws the
// exception that matches the failed call, made so that it logs itself.
#include "zuvi/completionhandler.h"

#include "zuvi/exception.h"

namespace ZUVI {

void ICompletionHandler::onTimeOut(const wchar_t* message) {
  throw TimeOutException(message, true);
}

void ICompletionHandler::onRemoteNullPointer(const wchar_t* message) {
  throw RemoteNullPointerException(message, true);
}

void ICompletionHandler::onRemoteException(const wchar_t* message) {
  throw RemoteException(message, true);
}

void ICompletionHandler::onUserException(const int& errorCode, const wchar_t* message) {
  throw UserException(errorCode, message, true);
}

ICompletionHandler::~ICompletionHandler() = default;

}  // namespace ZUVI
