// A service object for the runner tests: records every call the runner
// makes, and does at start and stop what the test asks of it.
#ifndef HOSTRUN_TESTS_SUPPORT_FAKESERVICE_H_
#define HOSTRUN_TESTS_SUPPORT_FAKESERVICE_H_

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "hostrun/iservice.h"

namespace hostruntest {

class FakeService : public hostrun::IService {
 public:
  // Called by initInstance (default: return true) and exitInstance (default:
  // nothing), on the runner's thread.
  std::function<bool(hostrun::IServiceControl*)> onInit = [](hostrun::IServiceControl*) {
    return true;
  };
  std::function<void()> onExit = [] {};

  // Makes initInstance ask to stop with exitCode and return true: the run
  // ends as soon as it waits.
  void stopAtStart(int exitCode);

  bool initInstance(hostrun::IServiceControl* control) override;
  void exitInstance() override;
  void reportError(const wchar_t* text) override;

  // "init" and "exit" in the order the runner called them.
  std::vector<std::string> calls() const;
  std::vector<std::wstring> errors() const;
  // The control object of the last initInstance, or null.
  hostrun::IServiceControl* control() const;
  // Blocks until initInstance has been called `count` times in all.
  void waitForInit(int count = 1) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> calls_;
  std::vector<std::wstring> errors_;
  hostrun::IServiceControl* control_ = nullptr;
  int inits_ = 0;
};

// A way for a start to fail, and the texts the runner reports for it.
struct FailedStart {
  const char* what;
  std::function<bool(hostrun::IServiceControl*)> init;
  std::vector<std::wstring> errors;
};

// Returning false (also after asking to stop), throwing an exception object
// and throwing something else.
std::vector<FailedStart> failedStarts();

}  // namespace hostruntest

#endif  // HOSTRUN_TESTS_SUPPORT_FAKESERVICE_H_
