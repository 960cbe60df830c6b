// ServiceRunner: runs the service under systemd (ServerApp::runService).
//
// The calling thread plays the service control dispatcher: it starts the
// service main function on a thread of its own (a Common::PlatformThread,
// run through the process's thread start hook), hands every control that
// arrives (SIGTERM and SIGINT are the stop control, signals.h) to the
// control handler, and returns when the service main function has ended. The service main
// function registers the control handler, then reports its status to
// systemd (sd_notify) as it goes:
//
//   start pending  "STATUS=Starting (step <n>)\nEXTEND_TIMEOUT_USEC=60000000"
//   running        "READY=1\nSTATUS=Running"
//   stop pending   "STOPPING=1\nSTATUS=Stopping (step <n>)\nEXTEND_TIMEOUT_USEC=15000000"
//   stopped        "STATUS=Stopped"
//
// where <n> is a process-wide check-point counter, 1 at first and one more
// with every report that carries it. A service that does not start goes
// from start pending to stopped.
//
// Started by systemd (NOTIFY_SOCKET set) the run never looks at the unit
// dir: the unit that started it, wherever it lies and whatever its name, is
// its registration. Run from a shell, it registers the unit for manual start
// when it is missing and ends, telling how to start it.
//
// The control handler: stop (1) sets the stop event and answers 0;
// interrogate (4) answers 0; any other control answers 120 (not
// implemented).
//
// Lock order: a context's lock is a leaf; the control handler and the status
// reports run without it.
#ifndef HOSTRUN_SRC_SERVICERUNNER_H_
#define HOSTRUN_SRC_SERVICERUNNER_H_

#include <deque>
#include <string>

#include "common/conditionvariable.h"
#include "common/lock.h"
#include "hostrun/iservice.h"

namespace hostrun {

constexpr unsigned long kServiceControlStop = 1;
constexpr unsigned long kServiceControlInterrogate = 4;
constexpr unsigned long kNoError = 0;
constexpr unsigned long kErrorCallNotImplemented = 120;

class ServiceRunner {
 public:
  // The state of one service run: the stop event and exit code the service
  // main function and stopService share, and the queue of controls between
  // their senders and the dispatcher.
  class Context final : public IServiceControl {
   public:
    Context(IService* service, std::wstring serviceName, std::wstring displayName);

    // Sets the exit code, then the stop event. The last code given before
    // the run reads it wins.
    void stopService(IService* service, int exitCode) override;

    // Sets the stop event (manual reset: a stop before the wait is kept).
    void setStopEvent();

   private:
    friend class ServiceRunner;
    struct PendingControl;

    IService* const service_;
    const std::wstring serviceName_;
    const std::wstring displayName_;
    Common::Lock lock_;
    // Broadcast on every change below.
    Common::ConditionVariable changed_;
    bool stopEvent_ = false;
    int exitCode_ = 0;
    bool handlerRegistered_ = false;
    bool serviceMainEnded_ = false;
    bool dispatcherClosed_ = false;
    std::deque<PendingControl*> controls_;
  };

  // ServerApp::runService.
  static int run(IService* service, const wchar_t* serviceName, const wchar_t* displayName);

  // The control handler.
  static unsigned long controlHandler(unsigned long control, Context& context);

  // Hands control to the dispatcher of the run under way and waits until it
  // has been handled; its answer in *result. False when no run is under way
  // or its control handler is not registered (yet or any more).
  static bool sendControl(unsigned long control, unsigned long* result);

 private:
  static bool ensureServiceInstalled(IService* service, const std::wstring& serviceName,
                                     const std::wstring& displayName);
  static void serviceMain(Context& context, bool& started);
  static void dispatch(Context& context);
};

}  // namespace hostrun

#endif  // HOSTRUN_SRC_SERVICERUNNER_H_
