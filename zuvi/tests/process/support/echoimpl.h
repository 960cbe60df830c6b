// The served "Echo" of the test children: echo answers with its argument,
// pause sleeps as long as asked and answers with the time asked for.
#ifndef ZUVI_TESTS_CHILDPROCESS_ECHOIMPL_H_
#define ZUVI_TESTS_CHILDPROCESS_ECHOIMPL_H_

#include <chrono>
#include <thread>

#include "zuvichildtest/echo.h"

namespace childtest {

class EchoImpl : public EchoSkeleton {
 public:
  std::int32_t echo(const std::int32_t& value) override { return value; }
  std::int32_t pause(const std::int32_t& milliseconds) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    return milliseconds;
  }
};

}  // namespace childtest

#endif  // ZUVI_TESTS_CHILDPROCESS_ECHOIMPL_H_
