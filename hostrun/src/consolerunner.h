// ConsoleRunner: runs the service in the console until a console event or
// the service itself stops it (ServerApp::runConsole).
//
// The console control handler follows the console's events (signals.h
// says which signal raises which):
//
//   event               beep (Hz, ms)   stops the run with 0   handled
//   Control-C (0)       750, 300        yes                    yes
//   Control-Break (1)   900, 200        no                     no
//   close (2)           600, 200        yes                    yes
//   log-off (5)         1000, 200       no                     no
//   shut-down (6)       750, 500        no                     no
//   any other           none            no                     no
//
// The stop is made only when a console run is under way; the beep and the
// answer are the same without one. The handler stands in the process's list
// once per registration (a run registers it before initInstance and once
// more when the service runs), and an event goes through the list until one
// handles it: an event nobody handles beeps once per registration.
//
// Threads: the run holds its context's lock from before initInstance until
// it has read the exit code, except while it waits, so a stop requested
// during the start waits until the run waits; exitInstance runs without the
// lock, so a stop requested then neither blocks nor changes the result. A
// stop requested by initInstance itself, on the thread that holds the lock,
// takes effect without waiting for it.
#ifndef HOSTRUN_SRC_CONSOLERUNNER_H_
#define HOSTRUN_SRC_CONSOLERUNNER_H_

#include <atomic>
#include <thread>

#include "common/conditionvariable.h"
#include "common/lock.h"
#include "hostrun/iservice.h"

namespace hostrun {

// Console control events.
constexpr int kCtrlCEvent = 0;
constexpr int kCtrlBreakEvent = 1;
constexpr int kCtrlCloseEvent = 2;
constexpr int kCtrlLogoffEvent = 5;
constexpr int kCtrlShutdownEvent = 6;

class ConsoleRunner {
 public:
  // The state of one console run.
  class Context final : public IServiceControl {
   public:
    explicit Context(IService* service);

    // Under the lock: the exit code, running false, the condition signalled.
    void stopService(IService* service, int exitCode) override;

   private:
    friend class ConsoleRunner;

    IService* const service_;
    Common::Lock lock_;
    Common::ConditionVariable condition_;  // bound to lock_
    bool running_ = true;                  // guarded by lock_
    int exitCode_ = 0;                     // guarded by lock_
    // The thread that holds lock_ while initInstance runs, else none.
    std::atomic<std::thread::id> starter_{};
  };

  // ServerApp::runConsole.
  static int run(IService* service);

  // The console control handler for `event`: true when handled.
  static bool controlHandler(int event);

  // Raises `event` through every registration of the handler, newest first,
  // until one handles it; false when none did.
  static bool raiseEvent(int event);

  // Stops the console run under way with exitCode; false when there is none.
  static bool stopActive(int exitCode);

  // How often the handler has been registered in this process.
  static int registrations();

 private:
  static void registerHandler(IService* service);
};

}  // namespace hostrun

#endif  // HOSTRUN_SRC_CONSOLERUNNER_H_
