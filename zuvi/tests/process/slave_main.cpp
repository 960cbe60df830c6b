// The test slave: a core serving "Echo" that runs the slave loop
// (ICore::run) and reports to the test's recorder what the loop does: its
// argument 0 ("arg0 <text>"), the variables that name its master
// ("env NAME=value"), every callback
// ("event onStarted", ...), the loop's error lines ("log ERROR <text>")
// and its result ("exit <code>"), which is also the exit code.
//
//   zuvi_test_slave <recorder port> <mode> [heartbeat poll delay ms, default 50]
//     run    the slave loop at once
//     hold   reports "holding" and waits for "go" from the test first
//     deaf   no slave loop: registers a slave of its own that ignores
//            terminate and never unregisters, reports "registered"
//   zuvi_test_slave --floor <fd>
//     writes one byte to descriptor <fd> first thing and ends (the floor
//     of the start benchmark)
#include <log4cxx/appenderskeleton.h>
#include <log4cxx/spi/loggingevent.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "common/smartptr.h"
#include "echoimpl.h"
#include "recorderlink.h"
#include "testing/logsetup.h"
#include "zuvi/childprocess.h"
#include "zuvi/config.h"
#include "zuvi/core.h"
#include "zuvi/internals/slavemaster.h"
#include "zuvi/objectregistrar.h"
#include "zuvi/remoteobject.h"

namespace {

using childtest::RecorderLink;

class RecordingSlave : public ZUVI::ISlaveProcess {
 public:
  explicit RecordingSlave(RecorderLink& recorder) : recorder(recorder) {}
  void onStarted(ZUVI::ICore*) override { recorder.send("event onStarted"); }
  void onStopped(ZUVI::ICore*) override { recorder.send("event onStopped"); }
  void onMasterAlive() override { recorder.send("event onMasterAlive"); }
  void onMasterLost() override { recorder.send("event onMasterLost"); }

 private:
  RecorderLink& recorder;
};

// Sends the slave loop's lines of WARN and above to the recorder.
class ForwardingAppender : public log4cxx::AppenderSkeleton {
 public:
  explicit ForwardingAppender(RecorderLink& recorder) : recorder(recorder) {}
  void close() override {}
  bool requiresLayout() const override { return false; }

 protected:
  void append(const log4cxx::spi::LoggingEventPtr& event, log4cxx::helpers::Pool&) override {
    recorder.send("log " + event->getLevel()->toString() + " " + event->getMessage());
  }

 private:
  RecorderLink& recorder;
};

// A slave that does not listen: terminate is only reported.
class DeafSlave : public SlaveMaster::SlaveSkeleton {
 public:
  explicit DeafSlave(RecorderLink& recorder) : recorder(recorder) {}
  void terminate() override { recorder.send("terminate ignored"); }

 private:
  RecorderLink& recorder;
};

// Registers a DeafSlave with the master the environment names.
void registerDeaf(ZUVI::ICore* core, RecorderLink& recorder) {
  Common::SmartPtr<DeafSlave> slave(new DeafSlave(recorder));
  core->activate(slave.get(), __FILE__, __LINE__);
  Common::SmartPtr<ZUVI::IObjectRegister> registry(
      core->getRemoteObjectRegister(std::getenv("JYX_MASTER_URI"), nullptr));
  Common::SmartPtr<ZUVI::IRemoteObject> remote(
      registry->lookupRemoteObject(std::getenv("JYX_MASTER_NAME")));
  Common::SmartPtr<SlaveMaster::IMaster> master(SlaveMaster::MasterStub::create(remote.get()));
  const std::string id = std::getenv("JYX_PROCID");
  master->registerSlave(slave.get(), std::wstring(id.begin(), id.end()).c_str());
  recorder.send("registered");
  recorder.waitForRelease();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--floor") == 0) {
    const char byte = 1;
    return ::write(std::atoi(argv[2]), &byte, 1) == 1 ? 0 : 1;
  }
  if (argc < 3) return 2;
  kobtest::setUpTestProcess();
  RecorderLink recorder(std::atoi(argv[1]));
  const std::string mode = argv[2];
  const int heartbeat = argc > 3 ? std::atoi(argv[3]) : 50;
  recorder.send(std::string("arg0 ") + argv[0]);
  for (const char* name : {"JYX_MASTER_URI", "JYX_MASTER_NAME", "JYX_PROCID"}) {
    if (const char* value = std::getenv(name))
      recorder.send(std::string("env ") + name + "=" + value);
  }
  log4cxx::LoggerPtr loopLogger = log4cxx::Logger::getLogger("ZUVI.BaseSlave");
  loopLogger->addAppender(std::make_shared<ForwardingAppender>(recorder));
  loopLogger->setLevel(log4cxx::Level::getWarn());
  loopLogger->setAdditivity(false);

  Common::SmartPtr<ZUVI::IConfig> config(ZUVI::ICore::standardConfig());
  config->setDispatcherThreads(2);
  // Short: a call waiting when its master dies ends only by its time-out.
  config->setInvocationTimeout(2000);
  config->setHeartbeatPollDelay(heartbeat);
  config->setHeartbeatInvokeTimeout(1000);
  Common::SmartPtr<ZUVI::ICore> core(ZUVI::ICore::createInstance(nullptr, config.get()));
  Common::SmartPtr<childtest::EchoImpl> echo(new childtest::EchoImpl());
  core->activate(echo.get(), __FILE__, __LINE__);
  core->getObjectRegistrar()->registerObject("Echo", echo.get());

  if (mode == "deaf") registerDeaf(core.get(), recorder);
  if (mode == "hold") {
    recorder.send("holding");
    while (recorder.receive() != "go") {
    }
  }
  Common::SmartPtr<RecordingSlave> application(new RecordingSlave(recorder));
  const int code = core->run(application.get());
  recorder.send("exit " + std::to_string(code));
  core->getObjectRegistrar()->unregisterObject("Echo");
  core->deactivate(echo.get());
  core->shutdown(false);
  return code;
}
