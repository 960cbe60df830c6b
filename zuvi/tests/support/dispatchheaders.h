// Dispatch header records for tests that build packets by hand: calls,
// results and errors with whatever field values a test chooses, also ones
// the library never sends.
#ifndef ZUVI_TESTS_SUPPORT_DISPATCHHEADERS_H_
#define ZUVI_TESTS_SUPPORT_DISPATCHHEADERS_H_

#include "zuvi/dispatchinfo.h"

namespace zuvitest {

ZUVI::DispatchInfoHack invokeHeader(int objectId, int methodId, int requestId);
ZUVI::DispatchInfoHack resultHeader(int requestId);
ZUVI::DispatchInfoHack errorHeader(int requestId, int errorCode, const wchar_t* message);

}  // namespace zuvitest

#endif  // ZUVI_TESTS_SUPPORT_DISPATCHHEADERS_H_
