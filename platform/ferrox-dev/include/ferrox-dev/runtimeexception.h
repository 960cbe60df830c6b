// net::RuntimeException: the exception the URI code throws (unparsable text,
// wrong scheme, failed name resolution).
#ifndef FERROX_DEV_RUNTIMEEXCEPTION_H_
#define FERROX_DEV_RUNTIMEEXCEPTION_H_

#include "ferrox-dev/exception.h"
#include "ferrox-dev/export.h"

namespace net {

class FERROX_DEV_EXPORT RuntimeException : public Exception {
 public:
  // The message must not be null. With log true, the message is written at
  // WARN level to the logger "ferrox.net.RuntimeException" (and to no other).
  RuntimeException(const char* message, bool log);
  RuntimeException(const wchar_t* message, bool log);
  RuntimeException(const RuntimeException& other);
  RuntimeException& operator=(const RuntimeException& other);
  ~RuntimeException() override;
};

}  // namespace net

#endif  // FERROX_DEV_RUNTIMEEXCEPTION_H_
