// The console run: a control object, a signal thread, the wait.
#include "consolerunner.h"

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "hostrun/servicecontrol.h"

namespace console {
namespace {

sigset_t StopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  sigaddset(&signals, SIGTERM);
  return signals;
}

class ConsoleControl : public hostrun::IServiceControl {
 public:
  void stopService(hostrun::IService*, int exitCode) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (decided) return;
    code = exitCode;
    running = false;
    stopped.notify_all();
  }

  std::mutex mutex;
  std::condition_variable stopped;
  bool running = true;   // mutex
  bool decided = false;  // mutex: the exit code has been read
  int code = 0;          // mutex
};

// Turns each stop signal into a stop request, for the life of the process.
void WatchSignals(ConsoleControl* control) {
  const sigset_t signals = StopSignals();
  for (;;) {
    int received = 0;
    if (sigwait(&signals, &received) == 0) control->stopService(nullptr, 0);
  }
}

}  // namespace

void BlockStopSignals() {
  const sigset_t signals = StopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

int RunConsole(hostrun::IService* service) {
  // One control object and one signal thread for every run of the process;
  // never destroyed, so a late stop request always finds them.
  static ConsoleControl* const control = new ConsoleControl();
  static const bool watching = (std::thread(WatchSignals, control).detach(), true);
  (void)watching;
  int exitCode;
  {
    std::unique_lock<std::mutex> lock(control->mutex);
    control->running = true;
    control->decided = false;
    control->code = 0;
    if (!service->initInstance(control)) {
      control->decided = true;
      return 1;
    }
    control->stopped.wait(lock, [] { return !control->running; });
    exitCode = control->code;
    control->decided = true;
  }
  service->exitInstance();
  return exitCode;
}

}  // namespace console
