// Failure reports, confirmations and the exception-safe calls into the
// service (see report.h).
#include "report.h"

#include <cstdio>
#include <exception>

#include "hostrun/lasterror.h"
#include "text.h"

namespace hostrun {
namespace {

// The text of the exception being handled.
std::wstring currentExceptionText() {
  // Rethrowing the exception being handled works only inside a catch block; both callers call this
  // from catch (...).
  try {
    throw;
  } catch (const std::exception& e) {
    return widen(e.what());
  } catch (...) {
    return L"unknown exception";
  }
}

}  // namespace

// The report reads "<api> failed with error <n>: <text>", with api naming the step, not a single
// system call.
void reportFailure(IService* service, const wchar_t* api) {
  reportText(service, formatLastError(api));
}

void reportText(IService* service, const std::wstring& text) {
  // The standard error line is written and flushed before the service hears of it, so the text
  // shows even when reportError drops it.
  const std::string line = narrow(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  if (service != nullptr) service->reportError(text.c_str());
}

void confirm(const char* line) {
  std::fputs(line, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

bool callInitInstance(IService* service, IServiceControl* control) {
  // catch (...) also takes exceptions that are not std::exception; those are reported as "unknown
  // exception", and none leave the runner.
  try {
    return service->initInstance(control);
  } catch (...) {
    reportText(service, currentExceptionText());
    return false;
  }
}

void callExitInstance(IService* service) {
  try {
    service->exitInstance();
  } catch (...) {
    reportText(service, currentExceptionText());
  }
}

}  // namespace hostrun
