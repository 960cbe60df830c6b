// How the runner tells of what it did: failures to the service object and to
// the standard error stream (the service may drop them), confirmations to
// the standard output stream.
#ifndef HOSTRUN_SRC_REPORT_H_
#define HOSTRUN_SRC_REPORT_H_

#include <string>

#include "hostrun/iservice.h"

namespace hostrun {

// Reports the failure of `api` with the text of formatLastError (errno is
// read before anything else). service may be null (standard error only).
void reportFailure(IService* service, const wchar_t* api);

// Reports `text` as is, the same two ways.
void reportText(IService* service, const std::wstring& text);

// Writes one line (without its line end) to the standard output and flushes.
void confirm(const char* line);

// Runs service->initInstance(control); an exception is reported with its
// text and counts as false.
bool callInitInstance(IService* service, IServiceControl* control);

// Runs service->exitInstance(); an exception is reported with its text.
void callExitInstance(IService* service);

}  // namespace hostrun

#endif  // HOSTRUN_SRC_REPORT_H_
