// ZUVI::ICompletionHandler: receives the outcome of one waiting call.
//
// Generated per two-way method; the stub makes it on its stack for one call
// and the request calls it on the calling thread. onResult reads the return
// value; the error callbacks by default throw the matching exception, made
// so that it logs itself.
#ifndef ZUVI_COMPLETIONHANDLER_H_
#define ZUVI_COMPLETIONHANDLER_H_

#include "zuvi/export.h"

namespace ZUVI {

class IPacketExtractor;

class ZUVI_EXPORT ICompletionHandler {
 public:
  virtual void onResult(IPacketExtractor& extractor) = 0;
  // Throws TimeOutException(message, true).
  virtual void onTimeOut(const wchar_t* message);
  // Throws RemoteNullPointerException(message, true).
  virtual void onRemoteNullPointer(const wchar_t* message);
  // Throws RemoteException(message, true).
  virtual void onRemoteException(const wchar_t* message);
  // Throws UserException(errorCode, message, true).
  virtual void onUserException(const int& errorCode, const wchar_t* message);
  virtual ~ICompletionHandler();
};

}  // namespace ZUVI

#endif  // ZUVI_COMPLETIONHANDLER_H_
