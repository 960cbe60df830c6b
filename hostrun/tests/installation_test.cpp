// Installing and removing the systemd unit (installService,
// uninstallService) in a unit dir of the test's own, and the failure texts
// the service is given (formatLastError).
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "hostrun/lasterror.h"
#include "hostrun/serverapp.h"
#include "support/fakeservice.h"
#include "support/unitdirtest.h"
#include "text.h"

namespace hostruntest {
namespace {

using hostrun::ServerApp;
using hostrun::widen;

TEST(FormatLastErrorTest, NamesTheCallTheErrorNumberAndTheSystemText) {
  struct Case {
    int error;
    const wchar_t* api;
    std::wstring text;
  };
  // Each text reads "<call> failed with error <errno>: <system text>". A null call name prints as
  // empty, and numbers without a system message (-1 and 99999 here) get the C library's "Unknown
  // error" text.
  const Case kCases[] = {
      {ENOENT, L"OpenService", L"OpenService failed with error 2: No such file or directory"},
      {EEXIST, L"CreateService", L"CreateService failed with error 17: File exists"},
      {0, L"X", L"X failed with error 0: Success"},
      {-1, L"X", L"X failed with error -1: Unknown error -1"},
      {99999, L"", L" failed with error 99999: Unknown error 99999"},
      {EACCES, nullptr, L" failed with error 13: Permission denied"},
  };
  for (const Case& c : kCases) {
    // formatLastError reads errno, so it is set just before each call.
    errno = c.error;
    EXPECT_EQ(hostrun::formatLastError(c.api), c.text);
  }
}

using InstallationTest = UnitDirTest;

TEST_F(InstallationTest, InstallWritesTheUnitForAutomaticStartAndUninstallRemovesIt) {
  FakeService service;
  testing::internal::CaptureStdout();
  // Install prints one success line and writes a unit with the [Install] section. The user is the
  // service name in lower case, so KOBService gives kobservice.
  EXPECT_EQ(ServerApp::installService(&service, L"KOBService", L"ZELTO Kobrin Service"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Service successfully installed\n");
  EXPECT_EQ(readFile(unitFile("KOBService")),
            "[Unit]\n"
            "Description=ZELTO Kobrin Service\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "ExecStart=" +
                quotedProgramPath() +
                "\n"
                "DynamicUser=yes\n"
                "User=kobservice\n"
                "StateDirectory=KOBService\n"
                "LogsDirectory=KOBService\n"
                "WorkingDirectory=%S/KOBService\n"
                "LimitNOFILE=65536\n" +
                kHardening +
                "\n"
                "[Install]\n"
                "WantedBy=multi-user.target\n");
  EXPECT_EQ(listDirectory(units_), "KOBService.service") << "no temporary file is left behind";

  testing::internal::CaptureStdout();
  // Uninstall removes the file written above and prints its own line.
  EXPECT_EQ(ServerApp::uninstallService(&service, L"KOBService", L"ZELTO Kobrin Service"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Service successfully uninstalled\n");
  EXPECT_EQ(listDirectory(units_), "");
  EXPECT_TRUE(service.errors().empty());
  EXPECT_TRUE(service.calls().empty()) << "installing neither starts nor stops the service";
}

TEST_F(InstallationTest, ASecondInstallLeavesTheUnitAndASecondUninstallFindsNone) {
  FakeService service;
  // The first unit's text is kept to show that a failed second install leaves it untouched.
  ASSERT_EQ(ServerApp::installService(&service, L"KOBService", L"First"), 0);
  const std::string first = readFile(unitFile("KOBService"));

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // The name is taken, so the second install fails with -3 and EEXIST. It reports on stderr and to
  // the service, prints nothing on stdout and keeps the first unit's text.
  EXPECT_EQ(ServerApp::installService(&service, L"KOBService", L"Second"), -3);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  const std::string exists =
      "Writing the unit " + unitFile("KOBService") + " failed with error 17: File exists";
  EXPECT_EQ(testing::internal::GetCapturedStderr(), exists + "\n");
  EXPECT_EQ(service.errors(), std::vector<std::wstring>{widen(exists)});
  EXPECT_EQ(readFile(unitFile("KOBService")), first);
  EXPECT_EQ(listDirectory(units_), "KOBService.service");

  // Uninstall needs no display name; once the unit is gone, a second uninstall fails with -2 and
  // ENOENT.
  ASSERT_EQ(ServerApp::uninstallService(&service, L"KOBService", nullptr), 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(ServerApp::uninstallService(&service, L"KOBService", nullptr), -2);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(service.errors().back(), L"Finding the unit " + widen(unitFile("KOBService")) +
                                         L" failed with error 2: No such file or directory");
}

TEST_F(InstallationTest, AMissingUnitDirCannotBeOpened) {
  FakeService service;
  // HOSTRUN_UNIT_DIR points the installer at another directory. A missing one makes install return
  // -2 and uninstall -1, each reporting the same text.
  setenv("HOSTRUN_UNIT_DIR", scratch_.file("missing").c_str(), 1);
  EXPECT_EQ(ServerApp::installService(&service, L"KOBService", nullptr), -2);
  EXPECT_EQ(ServerApp::uninstallService(&service, L"KOBService", nullptr), -1);
  const std::wstring missing = L"Writing to the unit directory " + widen(scratch_.file("missing")) +
                               L" failed with error 2: No such file or directory";
  EXPECT_EQ(service.errors(), (std::vector<std::wstring>{missing, missing}));

  writeFile(scratch_.file("plain"), "");
  // A plain file used as the unit dir gives ENOTDIR (20) instead.
  setenv("HOSTRUN_UNIT_DIR", scratch_.file("plain").c_str(), 1);
  EXPECT_EQ(ServerApp::installService(&service, L"KOBService", nullptr), -2);
  EXPECT_EQ(service.errors().back(), L"Writing to the unit directory " +
                                         widen(scratch_.file("plain")) +
                                         L" failed with error 20: Not a directory");
}

TEST_F(InstallationTest, ANameThatIsNoUnitNameIsRefusedWithoutTouchingTheDir) {
  FakeService service;
  // "../escape" holds '/', which is outside the unit-name characters, and the empty and null names
  // are both empty. Each fails with EINVAL before any file is written, install with -3 and
  // uninstall with -2, while the message still names the path the unit would have had.
  for (const wchar_t* name : {L"../escape", L"", static_cast<const wchar_t*>(nullptr)}) {
    const std::wstring unit = widen(units_) + L"/" + (name ? name : L"") + L".service";
    EXPECT_EQ(ServerApp::installService(&service, name, nullptr), -3);
    EXPECT_EQ(service.errors().back(),
              L"Writing the unit " + unit + L" failed with error 22: Invalid argument");
    EXPECT_EQ(ServerApp::uninstallService(&service, name, nullptr), -2);
    EXPECT_EQ(service.errors().back(),
              L"Finding the unit " + unit + L" failed with error 22: Invalid argument");
  }
  EXPECT_EQ(listDirectory(units_), "");
  // Nothing was created in the unit dir, nor beside it in the scratch dir.
  EXPECT_EQ(listDirectory(scratch_.path()), "units");
}

TEST_F(InstallationTest, NoDisplayNameDescribesTheUnitByTheServiceName) {
  // With no service object and an empty display name, the unit is still written and is described
  // by the service name.
  ASSERT_EQ(ServerApp::installService(nullptr, L"Plain", L""), 0);
  EXPECT_NE(readFile(unitFile("Plain")).find("Description=Plain\n"), std::string::npos);
}

TEST_F(InstallationTest, AUnitThatIsADanglingLinkCountsAsRegistered) {
  FakeService service;
  // The link points nowhere, yet the name counts as taken: install fails with -3, and uninstall
  // removes the link itself.
  ASSERT_EQ(symlink("/nonexistent/KOBService.service", unitFile("KOBService").c_str()), 0);
  EXPECT_EQ(ServerApp::installService(&service, L"KOBService", nullptr), -3);
  EXPECT_EQ(ServerApp::uninstallService(&service, L"KOBService", nullptr), 0);
  EXPECT_EQ(listDirectory(units_), "");
}

}  // namespace
}  // namespace hostruntest
