// The served Payload of the connection tests and benchmark.
#ifndef ZUVI_TESTS_CONNECTION_SUPPORT_PAYLOADIMPL_H_
#define ZUVI_TESTS_CONNECTION_SUPPORT_PAYLOADIMPL_H_

#include <string>

#include "zuviconntest/payload.h"

namespace zuviconntest {

class PayloadImpl : public PayloadSkeleton {
 public:
  std::vector<std::uint8_t> echo(const std::vector<std::uint8_t>& data) override { return data; }
  // As a service looks up a setting: the key is copied into a text of its
  // own, looked at, and no value is found (the empty text).
  std::wstring getValue(const wchar_t* keyText) override {
    const std::wstring key(keyText);
    return key == L"kept" ? L"a value" : L"";
  }
};

}  // namespace zuviconntest

#endif  // ZUVI_TESTS_CONNECTION_SUPPORT_PAYLOADIMPL_H_
