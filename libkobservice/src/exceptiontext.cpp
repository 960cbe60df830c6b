// The text of the exception being handled.
#include "exceptiontext.h"

#include <exception>

#include "unicodetext.h"
#include "zuvi/exception.h"

// Must be called inside a catch handler. The bare throw rethrows the active exception so the
// handlers below can classify it.
std::wstring CurrentExceptionText() {
  try {
    throw;
  } catch (const ZUVI::Exception& e) {
    return e.whatW();
  } catch (const std::exception& e) {
    return kobtext::FromUtf8(e.what());
  } catch (...) {
    return L"unknown exception";
  }
}
