// The served Payload of the connection tests and benchmark.
#ifndef ZUVI_TESTS_CONNECTION_SUPPORT_PAYLOADIMPL_H_
#define ZUVI_TESTS_CONNECTION_SUPPORT_PAYLOADIMPL_H_

#include <mutex>
#include <string>
#include <vector>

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
  // As a service keeps its data (its maps of labels): `mebibytes` more in
  // small blocks of the allocator, written, kept until the object goes.
  void keep(const std::int32_t& mebibytes) override {
    std::lock_guard<std::mutex> guard(keptLock);
    for (std::int32_t k = 0; k < mebibytes * 256; ++k) kept.emplace_back(4000, 'd');
  }

 private:
  std::mutex keptLock;
  std::vector<std::string> kept;
};

}  // namespace zuviconntest

#endif  // ZUVI_TESTS_CONNECTION_SUPPORT_PAYLOADIMPL_H_
