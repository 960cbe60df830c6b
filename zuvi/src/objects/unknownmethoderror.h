// ZUVI::UnknownMethodError: what a skeleton throws (through
// ZUVI::unknownMethod) when it is invoked with a method id that is not in
// its table. The direct dispatch answers the call with -1 "method does not
// exist", as it answers an unknown method name.
#ifndef ZUVI_SRC_OBJECTS_UNKNOWNMETHODERROR_H_
#define ZUVI_SRC_OBJECTS_UNKNOWNMETHODERROR_H_

#include <stdexcept>

namespace ZUVI {

class UnknownMethodError : public std::runtime_error {
 public:
  UnknownMethodError() : std::runtime_error("method does not exist") {}
};

}  // namespace ZUVI

#endif  // ZUVI_SRC_OBJECTS_UNKNOWNMETHODERROR_H_
