// In process: the service's console run ends with 0 when the service stops
// itself after four idle auto-terminate checks; the program directory rule.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <log4cxx/level.h>

#include "hostrun/serverapp.h"
#include "programdirectory.h"
#include "root/kobservice.h"
#include "root/servicetimings.h"
#include "testing/logcapture.h"

namespace {

TEST(ConsoleRun, AutoTerminateEndsTheRunWithZero) {
  // Timings() is shared by the whole process; this copy is put back at the end so later tests run
  // with the usual periods.
  const ServiceTimings saved = Timings();
  // A 20 ms period keeps the four idle checks that the test waits for short.
  Timings().autoTerminatePeriod = std::chrono::milliseconds(20);
  char pattern[] = "/tmp/kobservice-console.XXXXXX";
  // mkdtemp replaces the XXXXXX with a unique name; the added '/' makes the directory end the way
  // ProgramDirectory's results do.
  const std::string dir = std::string(mkdtemp(pattern)) + "/";
  // This turns auto-terminate on, gives ListenPort 0 and puts the connect string in the scratch
  // directory, so nothing outside it is touched.
  std::ofstream(dir + "KOBConfig.xml")
      << "<KOBConfig><AutoTerminate>1</AutoTerminate><ListenPort>0</ListenPort><DBConnectString>"
      << dir << "</DBConnectString></KOBConfig>";
  kobtest::LogCapture log("KOBService.KOB", log4cxx::Level::getInfo());
  {
    const std::wstring wide = WidenLeniently(dir);
    KOBService service(wide.c_str(), wide.c_str(), false);
    EXPECT_EQ(hostrun::ServerApp::runConsole(&service), 0);
  }
  EXPECT_EQ(log.count(kobtest::withMessage("Auto-terminate detected no connections")), 4);
  Timings() = saved;
  std::filesystem::remove_all(dir);
}

TEST(ProgramDirectoryRule, DirectoryOfThePathAsStarted) {
  struct Case {
    const char* path;
    const char* directory;
  };
  const Case cases[] = {
      {"D:\\Apps\\Svc\\KOBService.exe", "D:/Apps/Svc/"},
      {"/opt/kob/bin/KOBService", "/opt/kob/bin/"},
      {"./KOBService", "./"},
      {"KOBService", ""},
      {"/KOBService", "/"},
      {"", ""},
  };
  // Streaming c.path names the failing case in the message.
  for (const Case& c : cases) EXPECT_EQ(ProgramDirectory(c.path), c.directory) << c.path;
  EXPECT_EQ(ProgramDirectory(nullptr), "");
}

TEST(ProgramDirectoryRule, InvalidUtf8IsWidenedWithoutFailing) {
  EXPECT_EQ(WidenLeniently("/tmp/caf\xc3\xa9/"), L"/tmp/caf\u00e9/");
  // One U+FFFD for each maximal ill-formed part: the cut "\xe2\x82" is one.
  EXPECT_EQ(WidenLeniently("/tmp/\xff\xc3/x\xe2\x82"), L"/tmp/\uFFFD\uFFFD/x\uFFFD");
  EXPECT_EQ(WidenLeniently("\xf0\x9f\x98\x80"), L"\U0001F600");
  EXPECT_EQ(WidenLeniently("\xed\xa0\x80"), L"\uFFFD\uFFFD\uFFFD");  // an encoded surrogate
  EXPECT_EQ(WidenLeniently("\xc0\xaf"), L"\uFFFD\uFFFD");            // an overlong form
}

}  // namespace
