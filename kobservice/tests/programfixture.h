// Test support: the KOBService program as a user installs it. Each test has
// a scratch directory with bin/ (a link to the program as built, its logging
// configuration "KOBServiceLogConfig.cfg", console at INFO, and a
// "KOBConfig.xml" that names a free port and keeps SQLite files in bin/) and
// units/, an empty unit dir that HOSTRUN_UNIT_DIR names for every run, so
// that no run touches the system's units.
#ifndef KOBSERVICE_TESTS_PROGRAMFIXTURE_H_
#define KOBSERVICE_TESTS_PROGRAMFIXTURE_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/childprocess.h"
#include "testing/rawsocket.h"
#include "testing/scratchdir.h"

namespace kobprogramtest {

// Expects the root object "KOBService" (object id 2) served on the port.
void ExpectRootServed(int port);

// How a run ended: its exit status (-1 when killed by a signal) and what it
// wrote.
struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // Writes "<dir>/KOBConfig.xml" with these keys in its root element.
  static void WriteConfig(const std::string& dir, const std::string& keys);

  // The program's path in bin/.
  std::string Program() const { return bin_ + "/KOBService"; }
  std::string UnitFile() const { return units_ + "/KOBService.service"; }

  // Starts the program with these arguments, argv[0] (default: its path)
  // and working directory (default: bin/), with HOSTRUN_UNIT_DIR naming
  // units/, no NOTIFY_SOCKET, and `environment` over that (an empty value
  // removes a variable).
  std::unique_ptr<kobtest::ChildProcess> Start(
      const std::vector<std::string>& arguments,
      const std::map<std::string, std::string>& environment = {}, const std::string& argv0 = "",
      const std::string& workDir = "") const;
  // Starts it the same way and waits for its end.
  Outcome RunToEnd(const std::vector<std::string>& arguments,
                   const std::map<std::string, std::string>& environment = {},
                   const std::string& argv0 = "", const std::string& workDir = "") const;

  kobtest::ScratchDir scratch_{"kobservice-program"};
  const std::string bin_ = scratch_.file("bin");
  const std::string units_ = scratch_.file("units");
  kobtest::ReservedPort reserved_;  // the service's port, kept from other uses
  const int port_ = reserved_.port();
};

// Waits for the end of a started run.
Outcome Finish(kobtest::ChildProcess& run);

}  // namespace kobprogramtest

#endif  // KOBSERVICE_TESTS_PROGRAMFIXTURE_H_
