// JsonEncoding::InternalException: every failure of the JSON packet encoding
// itself (text that does not parse, a message without a payload, a cursor
// used against its packet's direction, text that cannot be converted). It
// logs its message at WARN on "ZUVI.Exceptions.JsonEncoding.InternalException"
// when it is made.
#ifndef JSONENC_EXCEPTION_H_
#define JSONENC_EXCEPTION_H_

#include "zuvi/exception.h"
#include "zuvi/export.h"

namespace JsonEncoding {

class ZUVI_EXPORT InternalException : public ZUVI::RuntimeException {
 public:
  // `log` has no effect: the exception always logs.
  explicit InternalException(const char* message, bool log = true);
  InternalException(const InternalException& other);
  InternalException& operator=(const InternalException& other);
  ~InternalException() override;
};

}  // namespace JsonEncoding

#endif  // JSONENC_EXCEPTION_H_
