// The text of an exception being handled, whatever its type, for a log line
// or an error message of the service.
#ifndef LIBKOBSERVICE_SRC_SUPPORT_EXCEPTIONTEXT_H_
#define LIBKOBSERVICE_SRC_SUPPORT_EXCEPTIONTEXT_H_

#include <string>

// Called inside a catch block: the wide message of a ZUVI::Exception, the
// text of another standard exception read as UTF-8, or "unknown exception".
std::wstring CurrentExceptionText();

#endif  // LIBKOBSERVICE_SRC_SUPPORT_EXCEPTIONTEXT_H_
