// The dump settings word from the environment and the settings file, and the
// dialog's contact text.
#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "faulttesting.h"
#include "zeltotools/dumpsettings.h"

namespace {

using faulttest::EnvironmentVariable;
using faulttest::ScratchDir;
using faulttest::Settings;

class DumpSettings : public ::testing::Test {
 protected:
  ScratchDir dir;
  Settings settings{dir.file("faultsnap.conf")};
};

TEST_F(DumpSettings, TheEnvironmentComesFirst) {
  settings.set("GenerateDumpFiles=2\n");
  {
    EnvironmentVariable quick("VAVOROVEQUICK", "1");
    EXPECT_EQ(ZeltoCommon::GetDumpSettings(), 0x40000001u);
    EnvironmentVariable debugger("VAVOROVE_OPEN_VISUAL_STUDIO", "1");
    EXPECT_EQ(ZeltoCommon::GetDumpSettings(), 0x20000000u);
  }
  {
    // Any value counts, the empty one too.
    EnvironmentVariable quick("VAVOROVEQUICK", "");
    EXPECT_EQ(ZeltoCommon::GetDumpSettings(), 0x40000001u);
  }
  {
    // Without "VAVOROVEQUICK" the second variable means nothing.
    EnvironmentVariable debugger("VAVOROVE_OPEN_VISUAL_STUDIO", "1");
    EXPECT_EQ(ZeltoCommon::GetDumpSettings(), 2u);
  }
}

TEST_F(DumpSettings, TheFileGivesTheWordWithoutTheDialogBit) {
  struct Case {
    std::string text;
    std::uint32_t expected;
  };
  const Case cases[] = {
      // This program does not allow the dialog: bit 28 is cleared.
      {"GenerateDumpFiles=0x30000002\n", 0x20000002},
      {"GenerateDumpFiles=0x10000000\n", 0},
      {"GenerateDumpFiles=2\n", 2},
      {"GenerateDumpFiles=0\n", 0},
      {"GenerateDumpFiles=4294967295", 0xEFFFFFFF},
      {"GenerateDumpFiles=0XfFfFfFfF\n", 0xEFFFFFFF},
      {"GenerateDumpFiles=0x80000001\r\n", 0x80000001},
      {"  GenerateDumpFiles \t=  3  \n", 3},
      {"# a comment\n\nContact=x\nGenerateDumpFiles=2\n", 2},
      // The last line counts.
      {"GenerateDumpFiles=2\nGenerateDumpFiles=0x40000001\n", 0x40000001},
      {"GenerateDumpFiles=2\nGenerateDumpFiles=junk\n", 1},
      // What cannot be read: the default.
      {"", 1},
      {"GenerateDumpFiles=junk\n", 1},
      {"GenerateDumpFiles=0x100000000\n", 1},
      {"GenerateDumpFiles=4294967296\n", 1},
      {"GenerateDumpFiles=-1\n", 1},
      {"GenerateDumpFiles=0x\n", 1},
      {"GenerateDumpFiles=\n", 1},
      {"GenerateDumpFiles=2 3\n", 1},
      {"#GenerateDumpFiles=2\n", 1},
      {"generatedumpfiles=2\n", 1},
      // A line longer than the reader's buffer is skipped as a whole.
      {"Contact=" + std::string(2000, 'c') + "GenerateDumpFiles=2\nGenerateDumpFiles=3\n", 3},
      {"GenerateDumpFiles=2" + std::string(2000, ' ') + "\n", 1},
  };
  for (const Case& c : cases) {
    settings.set(c.text);
    EXPECT_EQ(ZeltoCommon::GetDumpSettings(), c.expected) << "settings file: " << c.text;
  }
}

TEST_F(DumpSettings, NoFileGivesTheDefault) {
  EXPECT_EQ(ZeltoCommon::GetDumpSettings(), 1u);  // the file does not exist yet
  EnvironmentVariable directory("FAULTSNAP_SETTINGS", dir.path());
  EXPECT_EQ(ZeltoCommon::GetDumpSettings(), 1u);
}

TEST_F(DumpSettings, TheContactIsTheFilesContactLine) {
  EXPECT_EQ(ZeltoCommon::GetDialogContact(), L"");
  settings.set("GenerateDumpFiles=1\n");
  EXPECT_EQ(ZeltoCommon::GetDialogContact(), L"");
  settings.set("Contact = Help desk, +31 20 555 0100 \nGenerateDumpFiles=1\n");
  EXPECT_EQ(ZeltoCommon::GetDialogContact(), L"Help desk, +31 20 555 0100");
  settings.set(
      "Contact=K\xC3\xB6ln = \xE2\x82\xAC"
      "5\n");
  EXPECT_EQ(ZeltoCommon::GetDialogContact(), L"K\u00F6ln = \u20AC5");
}

}  // namespace
