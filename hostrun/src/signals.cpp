// Caught signals: handlers that write to a pipe, and the watcher thread that
// turns them into console events and service controls (see signals.h).
#include "signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/platformthread.h"
#include "consolerunner.h"
#include "report.h"
#include "servicerunner.h"

namespace hostrun {
namespace {

// The pipe between the handlers and the watcher; -1 until it is made.
std::atomic<int> readEnd{-1};
std::atomic<int> writeEnd{-1};

// The handler: async-signal-safe, keeps errno. A full pipe drops the signal.
extern "C" void onSignal(int signal) {
  const int saved = errno;
  const unsigned char number = static_cast<unsigned char>(signal);
  const ssize_t written = write(writeEnd.load(std::memory_order_relaxed), &number, 1);
  (void)written;
  errno = saved;
}

// What the process does for `signal` when nobody handles it; never returns.
[[noreturn]] void takeDefaultAction(int signal) {
  std::signal(signal, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(signal);
  _exit(128 + signal);  // the default action of these signals ends the process
}

// True when a service run under way took the stop control.
bool stopServiceRun() {
  unsigned long result = 0;
  return ServiceRunner::sendControl(kServiceControlStop, &result);
}

// True when a service run is under way (it answered the interrogation).
bool serviceRunUnderWay() {
  unsigned long result = 0;
  return ServiceRunner::sendControl(kServiceControlInterrogate, &result);
}

void act(int signal) {
  switch (signal) {
    case SIGINT:
      if (stopServiceRun()) break;
      if (!ConsoleRunner::raiseEvent(kCtrlCEvent)) takeDefaultAction(signal);
      break;
    case SIGHUP:
      if (serviceRunUnderWay()) {
        confirm("Received SIGHUP: the service goes on (SIGTERM stops it)");
        break;
      }
      if (!ConsoleRunner::raiseEvent(kCtrlCloseEvent)) takeDefaultAction(signal);
      break;
    case SIGQUIT:
      if (!ConsoleRunner::raiseEvent(kCtrlBreakEvent)) takeDefaultAction(signal);
      break;
    case SIGTERM: {
      if (stopServiceRun()) break;
      if (ConsoleRunner::stopActive(0)) break;
      takeDefaultAction(signal);
    }
  }
}

void watch() {
  Common::PlatformThread::SetName("hostrun.Signals");
  const int fd = readEnd.load();
  for (;;) {
    unsigned char number = 0;
    const ssize_t n = read(fd, &number, 1);
    if (n == 1) {
      act(number);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;  // cannot happen: the write end is never closed
    }
  }
}

// Makes the pipe and starts the watcher, once.
bool startWatcher() {
  static std::mutex mutex;
  std::lock_guard<std::mutex> guard(mutex);
  if (readEnd.load() >= 0) return true;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  if (fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0) {
    const int saved = errno;
    close(fds[0]);
    close(fds[1]);
    errno = saved;
    return false;
  }
  readEnd.store(fds[0]);
  writeEnd.store(fds[1]);
  try {
    Common::PlatformThread::StartStd(&watch).detach();
  } catch (const std::system_error& e) {
    readEnd.store(-1);
    writeEnd.store(-1);
    close(fds[0]);
    close(fds[1]);
    errno = e.code().value();
    return false;
  }
  return true;
}

bool catchSignal(int signal) {
  if (!startWatcher()) return false;
  struct sigaction action {};
  action.sa_handler = onSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  return sigaction(signal, &action, nullptr) == 0;
}

}  // namespace

bool catchConsoleSignals() {
  return catchSignal(SIGINT) && catchSignal(SIGHUP) && catchSignal(SIGQUIT) && catchSignal(SIGTERM);
}

bool catchServiceSignals() {
  return catchSignal(SIGTERM) && catchSignal(SIGINT) && catchSignal(SIGHUP);
}

}  // namespace hostrun
