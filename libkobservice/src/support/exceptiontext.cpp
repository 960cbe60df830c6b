// The text of the exception being handled.
#include "support/exceptiontext.h"

#include <exception>

#include "common/unicode.h"
#include "zuvi/exception.h"

std::wstring CurrentExceptionText() {
  try {
    // The exception being handled is rethrown so that a handler can be picked by its type. If
    // nothing is being handled, the bare throw calls std::terminate.
    throw;
  } catch (const ZUVI::Exception& e) {
    return e.whatW();
  } catch (const std::exception& e) {
    return Common::Unicode::fromUtf8(e.what());
  } catch (...) {
    return L"unknown exception";
  }
}
