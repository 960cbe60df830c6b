// The served Payload of the connection tests and benchmark.
#ifndef ZUVI_TESTS_CONNECTION_SUPPORT_PAYLOADIMPL_H_
#define ZUVI_TESTS_CONNECTION_SUPPORT_PAYLOADIMPL_H_

#include "zuviconntest/payload.h"

namespace zuviconntest {

class PayloadImpl : public PayloadSkeleton {
 public:
  std::vector<std::uint8_t> echo(const std::vector<std::uint8_t>& data) override { return data; }
};

}  // namespace zuviconntest

#endif  // ZUVI_TESTS_CONNECTION_SUPPORT_PAYLOADIMPL_H_
