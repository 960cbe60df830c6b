// The hardening lines of a unit, and the fixture of the tests that register
// services: a scratch directory with an
// empty unit dir in it that $HOSTRUN_UNIT_DIR names, and no NOTIFY_SOCKET
// (a test that plays systemd sets it). Both variables are cleared after the
// test.
#ifndef HOSTRUN_TESTS_SUPPORT_UNITDIRTEST_H_
#define HOSTRUN_TESTS_SUPPORT_UNITDIRTEST_H_

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "scratchdir.h"

namespace hostruntest {

// The lines every unit carries after WorkingDirectory: restarted after a
// failure, and confined.
inline const std::string kHardening =
    "Restart=on-failure\n"
    "RestartSec=2\n"
    "UMask=0077\n"
    "NoNewPrivileges=yes\n"
    "CapabilityBoundingSet=\n"
    "PrivateDevices=yes\n"
    "ProtectKernelTunables=yes\n"
    "ProtectKernelModules=yes\n"
    "ProtectControlGroups=yes\n"
    "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6\n"
    "SystemCallFilter=@system-service\n"
    "LockPersonality=yes\n"
    "RestrictRealtime=yes\n";

class UnitDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(units_.c_str(), 0755), 0);
    setenv("HOSTRUN_UNIT_DIR", units_.c_str(), 1);
    unsetenv("NOTIFY_SOCKET");
  }
  void TearDown() override {
    unsetenv("HOSTRUN_UNIT_DIR");
    unsetenv("NOTIFY_SOCKET");
  }

  std::string unitFile(const std::string& serviceName) const {
    return units_ + "/" + serviceName + ".service";
  }

  // This test program's path as a unit's ExecStart names it.
  static std::string quotedProgramPath() {
    std::vector<char> buffer(4096);
    const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    return "\"" + std::string(buffer.data(), n > 0 ? static_cast<std::size_t>(n) : 0) + "\"";
  }

  ScratchDir scratch_;
  const std::string units_ = scratch_.file("units");
};

}  // namespace hostruntest

#endif  // HOSTRUN_TESTS_SUPPORT_UNITDIRTEST_H_
