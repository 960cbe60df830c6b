// The served Calculator of the core's tests and benchmark.
#include "calculatorimpl.h"

#include <chrono>
#include <random>
#include <stdexcept>
#include <thread>

#include "common/platformthread.h"
#include "zuvi/exception.h"
#include "zuvi/remoteinvocationcontext.h"

namespace zuvicoretest {

std::int32_t CalculatorImpl::echo(const std::int32_t& value) {
  if (randomSleep) {
    // The generator is seeded once per thread and never shared between threads; % 1001 gives a
    // sleep of 0 to 1000 microseconds.
    thread_local std::minstd_rand random(std::random_device{}());
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 1001));
  }
  if (duringEcho) duringEcho();
  return value;
}

// kind picks what is thrown: 0 a user exception carrying code, 1 a std::runtime_error, 2 the bare
// int code, 4 a remote null pointer; 3 and any other value fall to InvalidUseException.
std::int32_t CalculatorImpl::fail(const std::int32_t& kind, const std::int32_t& code) {
  switch (kind) {
    case 0: throw ZUVI::UserException(code, L"user failure", false);
    case 1: throw std::runtime_error("runtime failure");
    case 2: throw code;
    case 4: throw ZUVI::RemoteNullPointerException("object no longer exists", false);
    default: throw ZUVI::InvalidUseException("invalid use failure", false);
  }
}

std::string CalculatorImpl::threadName() { return Common::PlatformThread::GetName(); }

std::int32_t CalculatorImpl::sleepFor(const std::int32_t& milliseconds) {
  // Counted before sleeping, so a test can see that a call has started while it is still asleep.
  ++sleeps;
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  return milliseconds;
}

std::int32_t CalculatorImpl::nestedAdd(const std::int32_t& a, const std::int32_t& b) {
  ZUVI::IRemoteInvocationContext* served = ZUVI::IRemoteInvocationContext::current();
  const int before = served != nullptr ? 1 : 0;
  const std::int32_t sum = peer->add(a, b);
  // For example, with a context restored after the inner call, nestedAdd(2, 3) returns 5 * 100 + 1
  // + 1 = 502.
  const int after = served != nullptr && ZUVI::IRemoteInvocationContext::current() == served;
  return sum * 100 + before + after;
}

void CalculatorImpl::poke(const std::int32_t& value) {
  // Holding the mutex while counting and notifying keeps the wait's predicate check and the notify
  // from missing each other.
  std::lock_guard<std::mutex> guard(mutex);
  lastPoke = value;
  ++pokes;
  poked.notify_all();
}

bool CalculatorImpl::awaitPokes(int count) {
  std::unique_lock<std::mutex> guard(mutex);
  // Returns false when a second passes before count pokes have arrived.
  return poked.wait_for(guard, std::chrono::seconds(1), [&] { return pokes >= count; });
}

}  // namespace zuvicoretest
