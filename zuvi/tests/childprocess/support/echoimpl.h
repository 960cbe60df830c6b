// The served "Echo" of the test children: answers with its argument.
#ifndef ZUVI_TESTS_CHILDPROCESS_ECHOIMPL_H_
#define ZUVI_TESTS_CHILDPROCESS_ECHOIMPL_H_

#include "zuvichildtest/echo.h"

namespace childtest {

class EchoImpl : public EchoSkeleton {
 public:
  std::int32_t echo(const std::int32_t& value) override { return value; }
};

}  // namespace childtest

#endif  // ZUVI_TESTS_CHILDPROCESS_ECHOIMPL_H_
