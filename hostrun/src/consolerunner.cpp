// The console run, its control handler and the beep hook (see
// consolerunner.h and hostrun/beephook.h).
#include "consolerunner.h"

#include <memory>

#include "controlproxy.h"
#include "hostrun/beephook.h"
#include "hostrun/serverapp.h"
#include "report.h"
#include "signals.h"

namespace hostrun {
namespace {

using Proxy = ControlProxy<ConsoleRunner::Context>;

// Atomic because setBeepHook may run on any thread while a control handler reads the hook.
std::atomic<BeepHook> beepHook{nullptr};
// Only ever incremented; raiseEvent offers an event once per registration.
std::atomic<int> handlerRegistrations{0};

void beep(unsigned frequencyHz, unsigned durationMs) {
  // Loaded once, so a hook cleared between the test and the call is never called as null.
  if (const BeepHook hook = beepHook.load()) hook(frequencyHz, durationMs);
}

}  // namespace

void setBeepHook(BeepHook hook) { beepHook.store(hook); }

ConsoleRunner::Context::Context(IService* service) : service_(service), condition_(lock_) {}

void ConsoleRunner::Context::stopService(IService* /*service*/, int exitCode) {
  // No signal is needed here: run checks running_ after initInstance returns, before it would
  // wait.
  if (starter_.load() == std::this_thread::get_id()) {
    // Asked from within initInstance: this thread holds the lock already.
    exitCode_ = exitCode;
    running_ = false;
    return;
  }
  Common::ScopedLock guard(lock_);
  exitCode_ = exitCode;
  running_ = false;
  condition_.Signal();
}

void ConsoleRunner::registerHandler(IService* service) {
  if (catchConsoleSignals()) {
    handlerRegistrations.fetch_add(1);
  } else {
    reportFailure(service, L"Catching the console's signals");
  }
}

int ConsoleRunner::registrations() { return handlerRegistrations.load(); }

int ConsoleRunner::run(IService* service) {
  Proxy& proxy = Proxy::instance();
  const auto context = std::make_shared<Context>(service);
  // activate fails while another console run is active: -1, with no registration and no
  // initInstance.
  if (!proxy.activate(context)) return -1;

  bool started = false;
  int exitCode = 1;
  {
    Common::ScopedLock guard(context->lock_);
    registerHandler(service);
    context->starter_.store(std::this_thread::get_id());
    started = callInitInstance(service, &proxy);
    // Cleared before waiting, so any later stop takes the locked path below.
    context->starter_.store(std::thread::id());
    if (started) {
      registerHandler(service);
      while (context->running_) context->condition_.Wait();
      exitCode = context->exitCode_;
    }
  }
  if (started) callExitInstance(service);
  // Deactivated only after exitInstance, so a stop asked then still finds the context; the exit
  // code was read already.
  proxy.deactivate();
  return exitCode;
}

bool ConsoleRunner::controlHandler(int event) {
  struct Handling {
    int event;
    unsigned frequencyHz;
    unsigned durationMs;
    bool stops;
  };
  static constexpr Handling kEvents[] = {
      {kCtrlCEvent, 750, 300, true},         {kCtrlBreakEvent, 900, 200, false},
      {kCtrlCloseEvent, 600, 200, true},     {kCtrlLogoffEvent, 1000, 200, false},
      {kCtrlShutdownEvent, 750, 500, false},
  };
  for (const Handling& handling : kEvents) {
    if (handling.event != event) continue;
    beep(handling.frequencyHz, handling.durationMs);
    if (!handling.stops) return false;
    // Stops the active run with 0 when there is one; the event is reported handled either way.
    stopActive(0);
    return true;
  }
  return false;
}

bool ConsoleRunner::raiseEvent(int event) {
  const int registered = handlerRegistrations.load();
  for (int i = 0; i < registered; ++i) {
    if (controlHandler(event)) return true;
  }
  return false;
}

bool ConsoleRunner::stopActive(int exitCode) {
  // The shared pointer keeps the context alive even if its run ends meanwhile.
  const std::shared_ptr<Context> context = Proxy::instance().active();
  if (!context) return false;
  context->stopService(context->service_, exitCode);
  return true;
}

int ServerApp::runConsole(IService* service) { return ConsoleRunner::run(service); }

}  // namespace hostrun
