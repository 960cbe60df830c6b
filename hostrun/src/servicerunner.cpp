// The service run under systemd: registration on first use, the dispatcher,
// the service main function with its status reports, and the control
// handler (see servicerunner.h).
#include "servicerunner.h"

#include <systemd/sd-daemon.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "common/platformthread.h"
#include "controlproxy.h"
#include "hostrun/serverapp.h"
#include "report.h"
#include "servicemanager.h"
#include "signals.h"

namespace hostrun {
namespace {

using Proxy = ControlProxy<ServiceRunner::Context>;

// A thread body that calls a function.
class CallingThread final : public Common::PlatformThread::IDelegate {
 public:
  // The function is moved in and runs once when the platform thread calls ThreadMain.
  explicit CallingThread(std::function<void()> body) : body_(std::move(body)) {}
  void ThreadMain() override { body_(); }

 private:
  std::function<void()> body_;
};

// Grows by one with every status report that carries a check point.
std::atomic<int> checkPoint{1};

enum class Status { StartPending, Running, StopPending, Stopped };

// StartPending and StopPending each take the next check point: the first start report is step 1
// and a stop report after it is step 2. EXTEND_TIMEOUT_USEC is in microseconds, so 60 s and 15 s.
void reportStatus(IService* service, Status status) {
  std::string text;
  switch (status) {
    case Status::StartPending:
      text = "STATUS=Starting (step " + std::to_string(checkPoint.fetch_add(1)) +
             ")\nEXTEND_TIMEOUT_USEC=60000000";
      break;
    case Status::Running: text = "READY=1\nSTATUS=Running"; break;
    case Status::StopPending:
      text = "STOPPING=1\nSTATUS=Stopping (step " + std::to_string(checkPoint.fetch_add(1)) +
             ")\nEXTEND_TIMEOUT_USEC=15000000";
      break;
    case Status::Stopped: text = "STATUS=Stopped"; break;
  }
  // sd_notify with 0 leaves NOTIFY_SOCKET in the environment. It returns a negative errno on
  // failure, 0 when there is no socket to send to, and a positive value once sent.
  const int sent = sd_notify(0, text.c_str());
  if (sent <= 0) {
    // Turns sd_notify's result into errno so reportFailure can give its text; a failed report does
    // not stop the run.
    errno = sent < 0 ? -sent : ENOTCONN;  // 0: NOTIFY_SOCKET went away
    reportFailure(service, L"Notifying systemd (sd_notify)");
  }
}

// An empty NOTIFY_SOCKET counts as unset, so the run takes the shell path.
bool startedBySystemd() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  return socket != nullptr && *socket != '\0';
}

}  // namespace

// Lives on the sender's stack. The dispatcher writes result and then done under lock_, and the
// sender waits for done.
struct ServiceRunner::Context::PendingControl {
  unsigned long control;
  unsigned long result = 0;
  bool done = false;
};

// changed_ is built on lock_, which the class declares first, so lock_ already exists when
// changed_ is made.
ServiceRunner::Context::Context(IService* service, std::wstring serviceName,
                                std::wstring displayName)
    : service_(service),
      serviceName_(std::move(serviceName)),
      displayName_(std::move(displayName)),
      changed_(lock_) {}

// The code and the event are set under the lock serviceMain waits on, and the broadcast wakes that
// wait; a second call overwrites exitCode_.
void ServiceRunner::Context::stopService(IService* /*service*/, int exitCode) {
  Common::ScopedLock guard(lock_);
  exitCode_ = exitCode;
  stopEvent_ = true;
  changed_.Broadcast();
}

void ServiceRunner::Context::setStopEvent() {
  Common::ScopedLock guard(lock_);
  stopEvent_ = true;
  changed_.Broadcast();
}

// Runs on the dispatcher thread. Stop leaves the exit code as it is, so a stop by signal alone
// ends with 0 unless stopService gave a code.
unsigned long ServiceRunner::controlHandler(unsigned long control, Context& context) {
  switch (control) {
    case kServiceControlStop: context.setStopEvent(); return kNoError;
    case kServiceControlInterrogate: return kNoError;
    default: return kErrorCallNotImplemented;
  }
}

// The shared_ptr keeps the context alive even if the run ends meanwhile. Controls are refused
// before serviceMain sets handlerRegistered_ and after the dispatcher closes.
bool ServiceRunner::sendControl(unsigned long control, unsigned long* result) {
  const std::shared_ptr<Context> context = Proxy::instance().active();
  if (!context) return false;
  Context::PendingControl pending{control};
  Common::ScopedLock guard(context->lock_);
  if (!context->handlerRegistered_ || context->dispatcherClosed_) return false;
  context->controls_.push_back(&pending);
  context->changed_.Broadcast();
  while (!pending.done) context->changed_.Wait();
  *result = pending.result;
  return true;
}

void ServiceRunner::dispatch(Context& context) {
  Common::ScopedLock guard(context.lock_);
  for (;;) {
    // The queue is emptied in arrival order, so senders are answered first in, first out.
    while (!context.controls_.empty()) {
      Context::PendingControl* pending = context.controls_.front();
      context.controls_.pop_front();
      unsigned long result;
      {
        // setStopEvent takes lock_ itself, so the handler runs with it let go and senders may
        // queue more meanwhile.
        Common::ScopedUnlock unlocked(context.lock_);
        result = controlHandler(pending->control, context);
      }
      // The result is written under the lock; the broadcast wakes the waiting sender, which then
      // takes its answer from its own stack.
      pending->result = result;
      pending->done = true;
      context.changed_.Broadcast();
    }
    // The end is checked only after the queue is empty, so each control queued before the service
    // main function ended still gets an answer.
    if (context.serviceMainEnded_) {
      // Closed with the queue empty: no sender is left waiting.
      context.dispatcherClosed_ = true;
      return;
    }
    context.changed_.Wait();
  }
}

void ServiceRunner::serviceMain(Context& context, bool& started) {
  Common::PlatformThread::SetName("hostrun.Service");
  IService* const service = context.service_;
  // Signals are caught before handlerRegistered_ is set, so a SIGTERM after that point becomes a
  // stop control that sendControl accepts.
  if (catchServiceSignals()) {
    {
      Common::ScopedLock guard(context.lock_);
      context.handlerRegistered_ = true;
    }
    reportStatus(service, Status::StartPending);
    // The process-wide proxy is the control, so stopService from the service reaches this context
    // while the run is active and is dropped after it ends.
    started = callInitInstance(service, &Proxy::instance());
    if (started) {
      reportStatus(service, Status::Running);
      {
        Common::ScopedLock guard(context.lock_);
        while (!context.stopEvent_) context.changed_.Wait();
      }
      reportStatus(service, Status::StopPending);
      callExitInstance(service);
    }
    // A failed start also reports Stopped, right after start pending.
    reportStatus(service, Status::Stopped);
  } else {
    reportFailure(service, L"Catching the stop signals");
  }
  // Reached on every path, also when the signals could not be caught, so the dispatcher can close
  // and run can return.
  Common::ScopedLock guard(context.lock_);
  context.serviceMainEnded_ = true;
  context.changed_.Broadcast();
}

// Checks for the unit with Connect first, so an existing unit needs no write access to the
// directory; a missing one is created for manual start (false).
bool ServiceRunner::ensureServiceInstalled(IService* service, const std::wstring& serviceName,
                                           const std::wstring& displayName) {
  std::string programPath;
  if (!programPathForUnit(programPath)) {
    reportFailure(service, kReadingProgramPath);
    return false;
  }
  ServiceManager manager;
  if (!manager.open(ServiceManager::Access::Connect)) {
    reportFailure(service, manager.describe(ServiceManager::Step::OpenDirectory).c_str());
    return false;
  }
  if (manager.openService(serviceName)) {
    confirm("Service was successfully opened");
    return true;
  }
  // The missing unit (ENOENT) is reported, yet the run goes on and tries to create it.
  reportFailure(service, manager.describe(ServiceManager::Step::FindUnit, serviceName).c_str());
  if (!manager.open(ServiceManager::Access::AllAccess)) {
    reportFailure(service, manager.describe(ServiceManager::Step::WriteDirectory).c_str());
    return false;
  }
  if (!manager.createService(serviceName, displayName, programPath, false)) {
    reportFailure(service, manager.describe(ServiceManager::Step::WriteUnit, serviceName).c_str());
    return false;
  }
  confirm("Service installed successfully");
  return true;
}

int ServiceRunner::run(IService* service, const wchar_t* serviceName, const wchar_t* displayName) {
  std::wstring name = serviceName != nullptr ? serviceName : L"";
  std::wstring display = displayName != nullptr && *displayName != L'\0' ? displayName : name;
  Proxy& proxy = Proxy::instance();
  const auto context = std::make_shared<Context>(service, std::move(name), std::move(display));
  // -1 when another run is already active in this process; the new context is then dropped.
  if (!proxy.activate(context)) return -1;
  // Deactivates on every return after this point, so later stopService calls are dropped once run
  // returns.
  struct Deactivation {
    Proxy& proxy;
    ~Deactivation() { proxy.deactivate(); }
  } deactivation{proxy};

  if (!startedBySystemd()) {
    // Run from a shell: register the unit for a start by systemd, and say so.
    if (!ensureServiceInstalled(service, context->serviceName_, context->displayName_)) return -2;
    reportText(service, context->serviceName_ +
                            L" was not started by systemd (NOTIFY_SOCKET is not set): run "
                            L"`systemctl start " +
                            context->serviceName_ + L"` or use --console");
    // Returns 1 once the unit is in place, without running the service.
    return 1;
  }
  // Started by systemd: whatever unit started it (any directory, any name,
  // systemd-run) is its registration.
  // A platform thread, so that what equips every thread of the process
  // (crash reporting's start hook) equips the service's main function too.
  bool started = false;
  // The lambda captures by reference; this is sound because the thread is joined before run
  // returns.
  CallingThread body([&context, &started] { serviceMain(*context, started); });
  Common::PlatformThreadHandle main = nullptr;
  if (!Common::PlatformThread::Create(0, body, &main)) {
    // Create reports only true or false, so errno is set here for the report.
    errno = EAGAIN;  // the one way a thread with default attributes fails to start
    reportFailure(service, L"Starting the service's thread");
    return 1;
  }
  // dispatch returns only once serviceMainEnded_ is set; the join then waits for the thread itself
  // to finish.
  dispatch(*context);
  Common::PlatformThread::Join(main);
  // A failed initInstance, or signals that could not be caught, end the run with 1.
  if (!started) return 1;
  // exitCode_ is read under the lock; it is 0 unless stopService gave a code.
  Common::ScopedLock guard(context->lock_);
  return context->exitCode_;
}

int ServerApp::runService(IService* service, const wchar_t* serviceName,
                          const wchar_t* displayName) {
  // All of the service run's work is done by ServiceRunner::run; this only forwards to it.
  return ServiceRunner::run(service, serviceName, displayName);
}

}  // namespace hostrun
