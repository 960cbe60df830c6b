// The test master: a core whose child process factory starts the test
// slave, reports "registered" once createProcess has returned, and then
//   wait               waits until it is killed (or the test releases it);
//   terminate-and-die  sends the slave terminate and ends at once, without
//                      waiting for the slave to unregister.
//
//   zuvi_test_master <recorder port> <mode> <slave program> [slave arguments...]
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/smartptr.h"
#include "process/childprocessfactory.h"
#include "processes.h"
#include "recorderlink.h"
#include "testing/logsetup.h"
#include "zuvi/config.h"
#include "zuvi/core.h"

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  kobtest::setUpTestProcess();
  childtest::RecorderLink recorder(std::atoi(argv[1]));
  const std::string mode = argv[2];
  std::vector<std::optional<std::string>> slave(argv + 3, argv + argc);

  Common::SmartPtr<ZUVI::IConfig> config(ZUVI::ICore::standardConfig());
  config->setDispatcherThreads(2);
  config->setSlaveRegisterTimeout(10000);
  Common::SmartPtr<ZUVI::ICore> core(ZUVI::ICore::createInstance(nullptr, config.get()));
  Common::SmartPtr<childtest::StartInfo> start(new childtest::StartInfo(slave, true));
  Common::SmartPtr<ZUVI::IChildProcess> child;
  try {
    child = core->getChildProcessFactory()->createProcess(start.get());
  } catch (const std::exception& e) {
    recorder.send(std::string("failed ") + e.what());
    recorder.waitForRelease();
  }
  recorder.send("registered");
  if (mode == "terminate-and-die") {
    dynamic_cast<ZUVI::ChildProcess*>(child.get())->getSlave()->terminate();
    ::_exit(0);
  }
  recorder.waitForRelease();
}
