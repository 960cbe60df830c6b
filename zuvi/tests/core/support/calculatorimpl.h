// The served Calculator of the core's tests and benchmark.
#ifndef ZUVI_TESTS_CORE_SUPPORT_CALCULATORIMPL_H_
#define ZUVI_TESTS_CORE_SUPPORT_CALCULATORIMPL_H_

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "common/smartptr.h"
#include "zuvicoretest/calculator.h"

namespace zuvicoretest {

class CalculatorImpl : public CalculatorSkeleton {
 public:
  std::int32_t add(const std::int32_t& a, const std::int32_t& b) override { return a + b; }
  // Sleeps between 0 and 1 ms first when randomSleep is set, and runs
  // duringEcho when it is set.
  std::int32_t echo(const std::int32_t& value) override;
  std::int32_t fail(const std::int32_t& kind, const std::int32_t& code) override;
  std::string threadName() override;
  std::int32_t sleepFor(const std::int32_t& milliseconds) override;
  // Calls peer->add; 1 for the context being this call's before the call,
  // plus 1 for it being this call's again after it (so 2 when restored).
  std::int32_t nestedAdd(const std::int32_t& a, const std::int32_t& b) override;
  void poke(const std::int32_t& value) override;
  std::string bypassThreadName() override { return threadName(); }
  std::int32_t idOf(ICalculator* other) override { return other != nullptr ? other->getId() : 0; }
  std::string echoText(const char* text) override { return text; }

  // Waits until `count` pokes have arrived or a second passed.
  bool awaitPokes(int count);

  bool randomSleep = false;
  // What a served method does to its own core or pool; set before calls.
  std::function<void()> duringEcho;
  Common::SmartPtr<ICalculator> peer;  // for nestedAdd
  std::atomic<int> pokes{0};
  std::atomic<int> sleeps{0};  // sleepFor calls started
  std::atomic<int> lastPoke{0};

 private:
  std::mutex mutex;
  std::condition_variable poked;
};

}  // namespace zuvicoretest

#endif  // ZUVI_TESTS_CORE_SUPPORT_CALCULATORIMPL_H_
