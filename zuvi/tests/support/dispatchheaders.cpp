// Dispatch header records for tests that build packets by hand.
#include "dispatchheaders.h"

namespace zuvitest {

// Sets the type and the invoke fields only. The requestId goes into completionHandlerId, the same
// field the result and error headers fill, so a test can pair a call with its answer.
ZUVI::DispatchInfoHack invokeHeader(int objectId, int methodId, int requestId) {
  ZUVI::DispatchInfoHack header;
  header.type = ZUVI::DispatchType::Invoke;
  header.invoke.objectId = objectId;
  header.invoke.methodId = methodId;
  header.invoke.completionHandlerId = requestId;
  return header;
}

// Only the type and completionHandlerId are set; every other field keeps what the default
// constructor gave it.
ZUVI::DispatchInfoHack resultHeader(int requestId) {
  ZUVI::DispatchInfoHack header;
  header.type = ZUVI::DispatchType::Result;
  header.result.completionHandlerId = requestId;
  return header;
}

// Code and message are copied into the header exactly as given, so a test can build error packets
// with any values.
ZUVI::DispatchInfoHack errorHeader(int requestId, int errorCode, const wchar_t* message) {
  ZUVI::DispatchInfoHack header;
  header.type = ZUVI::DispatchType::Error;
  header.error.completionHandlerId = requestId;
  header.error.errorCode = errorCode;
  header.error.errorMsg = message;
  return header;
}

}  // namespace zuvitest
