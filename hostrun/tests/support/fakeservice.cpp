// The recording service object of the runner tests (see fakeservice.h).
#include "fakeservice.h"

#include <stdexcept>

namespace hostruntest {

// The lambda captures exitCode by value, so it stays valid after stopAtStart returns; it replaces
// whatever onInit held before, including a test's own handler.
void FakeService::stopAtStart(int exitCode) {
  onInit = [exitCode](hostrun::IServiceControl* control) {
    control->stopService(nullptr, exitCode);
    return true;
  };
}

bool FakeService::initInstance(hostrun::IServiceControl* control) {
  {
    // The record is made, control_ stored and inits_ raised under one lock before waiters are
    // woken, so a test released by waitForInit already sees the new control object; onInit runs
    // after the lock is dropped, so it may call calls() or control() without deadlocking on the
    // non-recursive mutex.
    std::lock_guard<std::mutex> guard(mutex_);
    calls_.push_back("init");
    control_ = control;
    ++inits_;
  }
  changed_.notify_all();
  return onInit(control);
}

void FakeService::exitInstance() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    calls_.push_back("exit");
  }
  // onExit also runs outside the lock, for the same reason as onInit.
  onExit();
}

void FakeService::reportError(const wchar_t* text) {
  std::lock_guard<std::mutex> guard(mutex_);
  errors_.push_back(text);
}

std::vector<std::string> FakeService::calls() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return calls_;
}

std::vector<std::wstring> FakeService::errors() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return errors_;
}

hostrun::IServiceControl* FakeService::control() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return control_;
}

void FakeService::waitForInit(int count) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate guards against spurious wakeups and returns at once when enough inits have
  // already happened, so a count of zero or less never blocks.
  changed_.wait(lock, [&] { return inits_ >= count; });
}

std::vector<FailedStart> failedStarts() {
  // Each case pairs an init behaviour with the error texts expected for it: the two that return
  // false expect none, a thrown exception object expects its message, and a thrown int expects a
  // fixed text.
  return {
      {"false", [](hostrun::IServiceControl*) { return false; }, {}},
      {"false after asking to stop",
       [](hostrun::IServiceControl* control) {
         control->stopService(nullptr, 0);
         return false;
       },
       {}},
      {"throws",
       [](hostrun::IServiceControl*) -> bool { throw std::runtime_error("database unreachable"); },
       {L"database unreachable"}},
      {"throws no exception object",
       [](hostrun::IServiceControl*) -> bool { throw 42; },
       {L"unknown exception"}},
  };
}

}  // namespace hostruntest
