// The recording test child of the gateway tests. First thing, before it
// opens anything, it takes down what it was started with: its arguments,
// environment, open descriptors (with what they are) and its ignored and
// blocked signals; then it connects to the test's recorder and reports
// them, one line each, ending with "end". In the mode "serve" it goes on as
// a child of the gateway: a core serving "Echo" that offers its connection
// at the gateway (reported as "registered" once a request was joined with
// it, or "failed <text>") and serves until the test releases it.
//
//   zuvi_test_child <recorder port> record|serve [arguments...]
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/smartptr.h"
#include "echoimpl.h"
#include "recorderlink.h"
#include "testing/logsetup.h"
#include "zuvi/config.h"
#include "zuvi/core.h"
#include "zuvi/objectregistrar.h"

extern char** environ;

namespace {

std::vector<std::string> startState(int argc, char** argv) {
  std::vector<std::string> lines;
  for (int i = 0; i < argc; ++i) lines.push_back("arg " + std::string(argv[i]));
  for (char** entry = environ; *entry != nullptr; ++entry)
    lines.push_back("env " + std::string(*entry));
  if (DIR* fds = ::opendir("/proc/self/fd")) {
    while (struct dirent* entry = ::readdir(fds)) {
      if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == ::dirfd(fds)) continue;
      char target[256] = {};
      const ssize_t n = ::readlink((std::string("/proc/self/fd/") + entry->d_name).c_str(), target,
                                   sizeof(target) - 1);
      lines.push_back("fd " + std::string(entry->d_name) + " " + (n > 0 ? target : "?"));
    }
    ::closedir(fds);
  }
  sigset_t blocked;
  ::sigprocmask(SIG_BLOCK, nullptr, &blocked);
  // Of the signal actions only "ignored" survives execve (a sanitizer's
  // run time may install handlers of its own before main).
  for (int signal = 1; signal < NSIG; ++signal) {
    struct sigaction action = {};
    if (::sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) {
      lines.push_back("signal " + std::to_string(signal) + " ignored");
    }
    if (sigismember(&blocked, signal) == 1) {
      lines.push_back("signal " + std::to_string(signal) + " blocked");
    }
  }
  return lines;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> state = startState(argc, argv);
  if (argc < 3) return 2;
  kobtest::setUpTestProcess();
  childtest::RecorderLink recorder(std::atoi(argv[1]));
  for (const std::string& line : state) recorder.send(line);
  recorder.send("end");
  if (std::strcmp(argv[2], "serve") != 0) return 0;

  Common::SmartPtr<ZUVI::IConfig> config(ZUVI::ICore::standardConfig());
  config->setDispatcherThreads(2);
  Common::SmartPtr<ZUVI::ICore> core(ZUVI::ICore::createInstance(nullptr, config.get()));
  Common::SmartPtr<childtest::EchoImpl> echo(new childtest::EchoImpl());
  core->activate(echo.get(), __FILE__, __LINE__);
  core->getObjectRegistrar()->registerObject("Echo", echo.get());
  try {
    core->registerAtGateway();
    recorder.send("registered");
  } catch (const std::exception& e) {
    recorder.send(std::string("failed ") + e.what());
  }
  recorder.waitForRelease();
}
