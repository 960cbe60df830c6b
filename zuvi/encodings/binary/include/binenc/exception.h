// BinaryEncoding::InternalException: every failure of the binary encoding
// (malformed header, reading past the end of a body, cursor misuse, text that
// cannot be converted). It logs its message at WARN on
// "ZUVI.Exceptions.BinaryEncoding.InternalException" when it is made.
#ifndef BINENC_EXCEPTION_H_
#define BINENC_EXCEPTION_H_

#include "zuvi/exception.h"
#include "zuvi/export.h"

namespace BinaryEncoding {

class ZUVI_EXPORT InternalException : public ZUVI::RuntimeException {
 public:
  explicit InternalException(const char* message);
  InternalException(const InternalException& other);
  InternalException& operator=(const InternalException& other);
  ~InternalException() override;
};

}  // namespace BinaryEncoding

#endif  // BINENC_EXCEPTION_H_
