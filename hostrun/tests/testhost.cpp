// hostrun_testhost: hosts a service object that prints what the runner does
// with it, for the tests that send real signals to a process.
//
//   hostrun_testhost console|service [idle]
//
// console runs the service with runConsole, service with runService (name
// "HostTest"). Each event is printed on a line of its own: "init"; "ready"
// once a signal reaches the run as it will while the service runs; "beep
// <Hz> <ms>"; "error <text>"; "exit"; "result <code>" when the runner has
// returned. With idle, the service stops itself at once and the program then
// prints "idle" and waits for signals with no run under way.
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "common/userlocale.h"
#include "consolerunner.h"
#include "hostrun/beephook.h"
#include "hostrun/serverapp.h"
#include "testing/eventually.h"
#include "text.h"

namespace {

std::mutex printMutex;

void print(const std::string& line) {
  std::lock_guard<std::mutex> guard(printMutex);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void printBeep(unsigned frequencyHz, unsigned durationMs) {
  print("beep " + std::to_string(frequencyHz) + " " + std::to_string(durationMs));
}

class PrintingService : public hostrun::IService {
 public:
  PrintingService(bool console, bool idle) : console_(console), idle_(idle) {}

  bool initInstance(hostrun::IServiceControl* control) override {
    print("init");
    if (idle_) {
      control->stopService(this, 0);
    } else if (console_) {
      // The console run registers its handler once more when the service
      // runs; only then does an unhandled event go through both.
      std::thread([] {
        if (kobtest::eventually([] { return hostrun::ConsoleRunner::registrations() >= 2; })) {
          print("ready");
        }
      }).detach();
    } else {
      print("ready");  // the service run's control handler is registered
    }
    return true;
  }
  void exitInstance() override { print("exit"); }
  void reportError(const wchar_t* text) override { print("error " + hostrun::narrow(text)); }

 private:
  const bool console_;
  const bool idle_;
};

}  // namespace

int main(int argc, char** argv) {
  Common::SetUserLocale();
  // SIGQUIT ends the process with a core dump by default: keep none.
  prctl(PR_SET_DUMPABLE, 0);
  const rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);

  const bool console = argc >= 2 && std::strcmp(argv[1], "console") == 0;
  const bool idle = argc >= 3 && std::strcmp(argv[2], "idle") == 0;
  hostrun::setBeepHook(printBeep);
  PrintingService service(console, idle);
  const int result = console ? hostrun::ServerApp::runConsole(&service)
                             : hostrun::ServerApp::runService(&service, L"HostTest", nullptr);
  print("result " + std::to_string(result));
  if (idle) {
    print("idle");
    for (;;) pause();
  }
  return result;
}
