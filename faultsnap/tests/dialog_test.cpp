// The exception dialog and the dump numbering of a fresh process, seen from
// a helper program. For the dialog, the helper is copied into a directory
// laid out as a program's (root/app/bin) with the dialog library (the test
// stand-in, which prints the record it is given) placed as each case asks.
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "faulttesting.h"
#include "zeltotools/zeltoexception.h"

namespace {

using faulttest::Finished;

// Fixture that runs copies of the helper program in a scratch layout under root, built afresh for
// each case.
class HelperProgram : public ::testing::Test {
 protected:
  struct Placement {
    // The case's label, printed with each failure message of the loop over cases.
    const char* name;
    bool besideProgram;    // the library in the program's directory
    bool inCommonBin;      // the library in ../../Common/Bin from there
    unsigned mode;         // its permission bits
    const char* settings;  // faultsnap.conf beside the program
  };

  // Runs a copy of the helper with its dialog library placed as asked; the
  // working directory is the layout's root.
  Finished runCopy(const Placement& p) {
    // With bin at root/app/bin, the path ../../Common/Bin seen from the program's directory is
    // root/Common/Bin, made on the next line.
    const std::string bin = root.file("app/bin");
    std::filesystem::create_directories(bin);
    // Made in every case, even when no library goes there, so cases differ only in whether the
    // library is present.
    std::filesystem::create_directories(root.file("Common/Bin"));
    // Copied rather than run in place, so the program's own directory is bin, where the case's
    // library and faultsnap.conf sit.
    faulttest::CopyFile(FAULTSNAP_HELPER, bin + "/faultsnap_helper");
    // Visits both places as (wanted, directory) pairs and fills only those the case asks for.
    for (const auto& [wanted, directory] :
         {std::pair{p.besideProgram, bin}, std::pair{p.inCommonBin, root.file("Common/Bin")}}) {
      if (!wanted) continue;
      const std::string library = directory + "/libgux_uni_x64.so";
      // The permission bits are set after the copy, so each case's mode, such as 0775 for
      // group-writable, is the one on disk.
      faulttest::CopyFile(FAULTSNAP_DIALOG_STUB, library);
      ::chmod(library.c_str(), p.mode);
    }
    // Written in every case; for "no settings file line" the file is empty.
    faulttest::writeFile(bin + "/faultsnap.conf", p.settings);
    return faulttest::RunProgram(bin + "/faultsnap_helper", {"fault"}, root.path(),
                                 {{"FAULTSNAP_SETTINGS", ""}});
  }

  // Also the helper's working directory, so dumps land in root/ErrorReports.
  faulttest::ScratchDir root;
  faulttest::Settings noEnvironment{root.file("unused.conf")};
};

// The dump file of a "caught" line.
std::string DumpFileOf(const std::string& output) {
  // For "caught 0xC0000005 /r/ErrorReports/K_1.dmp pending\n" this returns
  // "/r/ErrorReports/K_1.dmp"; with no such line it returns an empty string.
  std::smatch m;
  if (!std::regex_search(output, m, std::regex("caught 0xC0000005 (\\S+) pending\n"))) return "";
  return m[1].str();
}

TEST_F(HelperProgram, TheDialogIsShownOnceWhenTheCatchEnds) {
  // The library is in both places with mode 0755, and the settings carry a Contact line that comes
  // back as the record's contact field.
  const Finished run = runCopy({"beside", true, true, 0755,
                                "GenerateDumpFiles=0x80000001\nContact=Service desk, ext. 4711\n"});
  ASSERT_EQ(run.status, 0) << run.output;
  const std::string dump = DumpFileOf(run.output);
  // rfind from position 0 finds the prefix only at the start, so this is a starts-with check.
  ASSERT_EQ(dump.rfind(root.file("ErrorReports/KOBService_x64_uni_1.12.0.7_"), 0), 0u)
      << run.output;
  // The record lies between "dialog begin" and "dialog end", before "after catch"; its
  // dumpFileName is the path the exception carried.
  EXPECT_EQ(run.output, "caught 0xC0000005 " + dump +
                            " pending\n"
                            "dialog begin\n"
                            "reserved=0\n"
                            "applicationName=KOBService\n"
                            "version=1.12.0.7\n"
                            "charSet=uni\n"
                            "platform=x64\n"
                            "description=" +
                            ZeltoCommon::GetExceptionDescription(0xC0000005) +
                            "\n"
                            "dumpFileName=" +
                            dump +
                            "\n"
                            "contact=Service desk, ext. 4711\n"
                            "dialog end\n"
                            "after catch\n"
                            "log FATAL handling a structured exception\n"
                            "log INFO Creating a minidump at '" +
                            dump + "'\n");
}

TEST_F(HelperProgram, NoDialogUnlessTheSettingsAskAndTheProgramsOwnLibraryMayBeTrusted) {
  // Each case lacks one condition: the dialog value, any settings line, the library, the library
  // beside the program, or a mode without group or world write.
  const Placement cases[] = {
      {"settings without a dialog bit", true, false, 0755, "GenerateDumpFiles=1\n"},
      {"no settings file line", true, false, 0755, ""},
      {"no library", false, false, 0755, "GenerateDumpFiles=0x80000001\n"},
      {"only in ../../Common/Bin", false, true, 0755, "GenerateDumpFiles=0x80000001\n"},
      {"group-writable", true, false, 0775, "GenerateDumpFiles=0x80000001\n"},
      {"world-writable", true, false, 0757, "GenerateDumpFiles=0x80000001\n"},
  };
  for (const Placement& p : cases) {
    // Clears the previous case's copies; root/ErrorReports stays, since only the output is
    // compared.
    std::filesystem::remove_all(root.file("app"));
    std::filesystem::remove_all(root.file("Common"));
    const Finished run = runCopy(p);
    ASSERT_EQ(run.status, 0) << p.name << ": " << run.output;
    const std::string dump = DumpFileOf(run.output);
    // A dump is still written in each case; only the dialog record is missing.
    EXPECT_FALSE(dump.empty()) << p.name << ": " << run.output;
    EXPECT_EQ(run.output, "caught 0xC0000005 " + dump +
                              " pending\n"
                              "after catch\n"
                              "log FATAL handling a structured exception\n"
                              "log INFO Creating a minidump at '" +
                              dump + "'\n")
        << p.name;
  }
}

TEST_F(HelperProgram, TwoFaultsInOneMinuteAreNumberedOneAndTwoAndOnlyTheFirstMayShowADialog) {
  const Finished run = faulttest::RunProgram(FAULTSNAP_HELPER, {"two-faults"}, root.path(),
                                             {{"FAULTSNAP_SETTINGS", root.file("missing.conf")}});
  ASSERT_EQ(run.status, 0) << run.output;
  const std::string prefix = root.file("ErrorReports/KOBService_x64_uni_1.12.0.7_");
  std::smatch m;
  // Each capture takes a name's date, hour and minute and skips its seconds; the names end in _1
  // and _2, and only the first says pending.
  ASSERT_TRUE(std::regex_match(run.output, m,
                               std::regex("fault 0xC0000005 " + prefix +
                                          "(\\d{8}_\\d{4})\\d\\d_1\\.dmp pending\n"
                                          "fault 0xC0000005 " +
                                          prefix + "(\\d{8}_\\d{4})\\d\\d_2\\.dmp none\n")))
      << run.output;
  // Equal captures mean both names were stamped in the same minute.
  EXPECT_EQ(m[1].str(), m[2].str());  // one minute
  EXPECT_EQ(faulttest::Entries(root.file("ErrorReports")).size(), 2u);
}

}  // namespace
