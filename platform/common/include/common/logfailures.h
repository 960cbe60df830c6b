// Common::logFailures: the guard around work whose failure is logged and
// then goes no further, so the caller carries on (a callback of a thread
// that must survive, a step of a clean-up that must run to the end).
//
//   Common::logFailures([&] { handler->onClose(); }, [&](const char* error) {
//     if (error)
//       LOG4CXX_ERROR(logger(), "onClose: " << error);
//     else
//       LOG4CXX_ERROR(logger(), "onClose: unknown exception caught");
//   });
//
// `report` is called inside the handler of the exception, with its what()
// for a std::exception and null for any other, so each place keeps its own
// logger, level and text and may still ask for the exception being handled
// (std::current_exception). An exception thrown by `report` itself is
// swallowed too. Work that must do more on failure than log (set a result,
// close a channel, rethrow) writes its own try block.
#ifndef COMMON_LOGFAILURES_H_
#define COMMON_LOGFAILURES_H_

#include <exception>
#include <utility>

namespace Common {

// Runs body; returns true when it returned, false when it threw (and the
// failure was reported).
template <class Body, class Report>
bool logFailures(Body&& body, Report&& report) noexcept {
  try {
    std::forward<Body>(body)();
    return true;
  } catch (const std::exception& e) {
    try {
      report(e.what());
    } catch (...) {
    }
  } catch (...) {
    try {
      report(static_cast<const char*>(nullptr));
    } catch (...) {
    }
  }
  return false;
}

}  // namespace Common

#endif  // COMMON_LOGFAILURES_H_
