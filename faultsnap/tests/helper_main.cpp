// A program with faultsnap for tests that need a process of their own, or a
// program directory of their own (a copy of this program, with or without a
// dialog library and a settings file beside it). It prints what it sees on
// its standard output, line by line:
//
//   faultsnap_helper fault       one fault on a platform thread, caught:
//                                "caught <code> <dump file> <dialog pending>",
//                                then "after catch" once the exception is gone,
//                                then "log <LEVEL> <message>" for each line of
//                                crash reporting
//   faultsnap_helper two-faults  two caught faults within one UTC minute:
//                                "fault <dump file> <dialog pending>" each
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>

#include <log4cxx/level.h>
#include <log4cxx/logger.h>

#include "faultsnap/faultsnap.h"
#include "faulttesting.h"
#include "testing/eventually.h"
#include "testing/logcapture.h"
#include "testing/logsetup.h"
#include "zeltotools/zeltoexception.h"

namespace {

void Say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string Caught(const ZeltoCommon::StructuredException& e) {
  const std::wstring name = e.GetDumpFileName();
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", e.GetCode());
  return std::string(code) + " " + std::string(name.begin(), name.end()) + " " +
         (e.IsDialogPending() ? "pending" : "none");
}

void FaultOnce() {
  kobtest::LogCapture log("zeltotools.common.ZeltoException", log4cxx::Level::getAll());
  faulttest::RunOnPlatformThread([] {
    try {
      faulttest::NullWrite();
    } catch (const ZeltoCommon::StructuredException& e) {
      Say("caught " + Caught(e));
    }
    Say("after catch");
  });
  for (const auto& line : log.lines()) Say("log " + line.level + " " + line.message);
}

void TwoFaults() {
  // Both within one minute: not in its last three seconds.
  kobtest::eventually([] { return std::time(nullptr) % 60 < 57; });
  faulttest::RunOnPlatformThread([] {
    for (int i = 0; i < 2; ++i) {
      try {
        faulttest::NullWrite();
      } catch (const ZeltoCommon::StructuredException& e) {
        Say("fault " + Caught(e));
      }
    }
  });
}

}  // namespace

int main(int argc, char** argv) {
  IncludeMiniDump();
  kobtest::setUpTestProcess();
  const std::string scenario = argc > 1 ? argv[1] : "";
  if (scenario == "fault") {
    FaultOnce();
  } else if (scenario == "two-faults") {
    TwoFaults();
  } else {
    std::fprintf(stderr, "usage: %s fault|two-faults\n", argv[0]);
    return 2;
  }
  return 0;
}
