// The console run in process: a stop the service asks for, a start that
// fails, a stop asked for during the start, and the service stopping itself
// after four idle auto-terminate checks.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <log4cxx/level.h>

#include "consolerunner.h"
#include "hostrun/servicecontrol.h"
#include "kobservice.h"
#include "programdirectory.h"
#include "servicetimings.h"
#include "testing/logcapture.h"

namespace {

// A service that records its calls and can ask for a stop.
class FakeService : public hostrun::IService {
 public:
  explicit FakeService(bool starts) : starts_(starts) {}
  bool initInstance(hostrun::IServiceControl* control) override {
    ++inits;
    if (onInit) onInit(control);
    return starts_;
  }
  void exitInstance() override {
    ++exits;
    if (onExit) onExit();
  }
  void reportError(const wchar_t*) override {}

  std::function<void(hostrun::IServiceControl*)> onInit;
  std::function<void()> onExit;
  hostrun::IServiceControl* control = nullptr;
  int inits = 0;
  int exits = 0;

 private:
  bool starts_;
};

TEST(ConsoleRun, EndsWithTheCodeTheServiceAsksFor) {
  console::BlockStopSignals();
  FakeService service(true);
  std::thread asker;
  service.onInit = [&](hostrun::IServiceControl* control) {
    service.control = control;
    asker = std::thread([control] { control->stopService(nullptr, 5); });
  };
  // A second request during the stop changes nothing and does not block.
  service.onExit = [&] { service.control->stopService(nullptr, 9); };
  EXPECT_EQ(console::RunConsole(&service), 5);
  asker.join();
  EXPECT_EQ(service.inits, 1);
  EXPECT_EQ(service.exits, 1);
}

TEST(ConsoleRun, AFailedStartEndsWithOneWithoutExit) {
  FakeService service(false);
  EXPECT_EQ(console::RunConsole(&service), 1);
  EXPECT_EQ(service.exits, 0);
}

TEST(ConsoleRun, AStopAskedForDuringTheStartEndsTheRunOnceItWaits) {
  FakeService service(true);
  service.onInit = [](hostrun::IServiceControl* control) {
    // From another thread: it waits until the runner waits.
    std::thread([control] { control->stopService(nullptr, 3); }).detach();
  };
  EXPECT_EQ(console::RunConsole(&service), 3);
  EXPECT_EQ(service.exits, 1);
}

TEST(ConsoleRun, AutoTerminateEndsTheRunWithZero) {
  const ServiceTimings saved = Timings();
  Timings().autoTerminatePeriod = std::chrono::milliseconds(20);
  char pattern[] = "/tmp/kobservice-console.XXXXXX";
  const std::string dir = std::string(mkdtemp(pattern)) + "/";
  std::ofstream(dir + "KOBConfig.xml")
      << "<KOBConfig><AutoTerminate>1</AutoTerminate><ListenPort>0</ListenPort><DBConnectString>" << dir
      << "</DBConnectString></KOBConfig>";
  kobtest::LogCapture log("KOBService.KOB", log4cxx::Level::getInfo());
  {
    const std::wstring wide = WidenLeniently(dir);
    KOBService service(wide.c_str(), wide.c_str(), false);
    EXPECT_EQ(console::RunConsole(&service), 0);
  }
  int idle = 0;
  for (const auto& line : log.lines()) idle += line.message == "Auto-terminate detected no connections";
  EXPECT_EQ(idle, 4);
  Timings() = saved;
  std::filesystem::remove_all(dir);
}

TEST(ProgramDirectoryRule, DirectoryOfThePathAsStarted) {
  struct Case {
    const char* path;
    const char* directory;
  };
  const Case cases[] = {
      {"D:\\Apps\\Svc\\KOBService.exe", "D:/Apps/Svc/"}, {"/opt/kob/bin/KOBService", "/opt/kob/bin/"},
      {"./KOBService", "./"},                             {"KOBService", ""},
      {"/KOBService", "/"},                               {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ProgramDirectory(c.path), c.directory) << c.path;
  EXPECT_EQ(ProgramDirectory(nullptr), "");
}

TEST(ProgramDirectoryRule, InvalidUtf8IsWidenedWithoutFailing) {
  EXPECT_EQ(WidenLeniently("/tmp/caf\xc3\xa9/"), L"/tmp/caf\u00e9/");
  EXPECT_EQ(WidenLeniently("/tmp/\xff\xc3/x\xe2\x82"), L"/tmp/\uFFFD\uFFFD/x\uFFFD\uFFFD");
  EXPECT_EQ(WidenLeniently("\xf0\x9f\x98\x80"), L"\U0001F600");
  EXPECT_EQ(WidenLeniently("\xed\xa0\x80"), L"\uFFFD\uFFFD\uFFFD");  // an encoded surrogate
  EXPECT_EQ(WidenLeniently("\xc0\xaf"), L"\uFFFD\uFFFD");              // an overlong form
}

}  // namespace
