// The recording service object of the runner tests (see fakeservice.h).
#include "fakeservice.h"

namespace hostruntest {

bool FakeService::initInstance(hostrun::IServiceControl* control) {
  {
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
  changed_.wait(lock, [&] { return inits_ >= count; });
}

}  // namespace hostruntest
