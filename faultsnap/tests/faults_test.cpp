// Faults translated into StructuredException on the faulting thread: the
// dump, its name and permissions, the log lines, what each settings word
// does, and the directories that are not used.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "faulttesting.h"
#include "testing/logcapture.h"
#include "zeltotools/crashdump.h"
#include "zeltotools/zeltoexception.h"

namespace {

using faulttest::Entries;
using faulttest::Permissions;
using faulttest::readFile;
using faulttest::RunOnPlatformThread;
using faulttest::ScratchDir;
using ZeltoCommon::StructuredException;

// Each character is cast on its own, so only ASCII text comes through unchanged.
std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }
std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// "YYYYMMDD_HHMMSS" of the UTC wall clock now.
std::string UtcStamp() {
  // Fixed-width digits make these stamps compare as strings in the same order as the times they
  // show.
  const std::time_t now = std::time(nullptr);
  std::tm utc = {};
  ::gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &utc);
  return stamp;
}

// dir and settings come from FaultScene; dumps land in dir/ErrorReports, as the tests below
// expect.
class Faults : public ::testing::Test, protected faulttest::FaultScene {
 protected:
  // Runs `fault` on a platform thread; returns the exception it threw.
  std::optional<StructuredException> faultOn(const std::function<void()>& fault) {
    // Stays empty unless a StructuredException reached the catch; it is read only after
    // RunOnPlatformThread returns.
    std::optional<StructuredException> caught;
    RunOnPlatformThread([&] {
      try {
        fault();
      } catch (const StructuredException& e) {
        caught.emplace(e);
      }
    });
    return caught;
  }

  // Records every level of this logger for lines() and messages().
  kobtest::LogCapture log{"zeltotools.common.ZeltoException", log4cxx::Level::getAll()};
};

TEST_F(Faults, ANullWriteOnAWorkerThreadIsDumpedLoggedAndCaught) {
  // The two stamps bracket the fault, so the stamp in the dump's name must lie between them, or
  // equal both when all three fall in the same second.
  const std::string before = UtcStamp();
  const auto caught = faultOn(faulttest::NullWrite);
  const std::string after = UtcStamp();
  ASSERT_TRUE(caught.has_value());
  EXPECT_EQ(caught->GetCode(), 0xC0000005u);
  EXPECT_STREQ(caught->what(),
               "The thread tried to read from or write to a virtual address for which it does "
               "not have the appropriate access");

  const std::string name = Narrow(caught->GetDumpFileName());
  std::smatch parts;
  // The name is ErrorReports under the working directory, then application, platform, character
  // set and version, the UTC stamp, and a sequence number from 1 with no leading zero.
  ASSERT_TRUE(std::regex_match(
      name, parts,
      std::regex(dir.path() +
                 R"(/ErrorReports/KOBService_x64_uni_1\.12\.0\.7_(\d{8}_\d{6})_[1-9]\d*\.dmp)")))
      << name;
  EXPECT_GE(parts[1].str(), before);
  EXPECT_LE(parts[1].str(), after);
  // The folder is owner-only (0700), the dump owner read-write (0600).
  EXPECT_EQ(Permissions(dir.file("ErrorReports")), 0700u);
  EXPECT_EQ(Permissions(name), 0600u);

  const std::string dump = readFile(name);
  EXPECT_EQ(dump.rfind("FAULTSNAP DUMP 1\nkind: small\napplication: KOBService\nversion: 1.12.0.7\n"
                       "time: ",
                       0),
            0u)
      << dump.substr(0, 200);
  // Each of these lines must appear somewhere in the fault record.
  for (const char* line :
       {"\ncode: 0xC0000005\n", "\nsignal: SIGSEGV\n", "\nsi_code: 1\n",
        "\naddress: 0x0000000000000000\n", "\nregisters:\n", "\nbacktrace:\n", "\nmaps:\n"}) {
    EXPECT_NE(dump.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(dump.find("\nthreads:\n"), std::string::npos);  // a small dump
  // The size guard matters: for a dump shorter than 12 bytes, size() - 12 wraps around and compare
  // would throw.
  EXPECT_TRUE(dump.size() > 12 && dump.compare(dump.size() - 12, 12, "end of dump\n") == 0);

  const auto lines = log.lines();
  // Exactly two lines, FATAL then INFO, and no ERROR.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, "FATAL");
  EXPECT_EQ(lines[0].message, "handling a structured exception");
  EXPECT_EQ(lines[1].level, "INFO");
  EXPECT_EQ(lines[1].message, "Creating a minidump at '" + name + "'");
}

// A plain std::thread; the division fault gives its own code and SIGFPE in the dump.
TEST_F(Faults, ThreadsNotStartedByThePlatformLayerAreTranslatedToo) {
  std::optional<StructuredException> caught;
  std::thread([&] {
    try {
      faulttest::DivideByZero();
    } catch (const StructuredException& e) {
      caught.emplace(e);
    }
  }).join();
  ASSERT_TRUE(caught.has_value());
  EXPECT_EQ(caught->GetCode(), 0xC0000094u);
  EXPECT_NE(readFile(Narrow(caught->GetDumpFileName())).find("\nsignal: SIGFPE\n"),
            std::string::npos);
}

TEST_F(Faults, AThreadFaultsAgainAfterItsFirstFaultWasCaught) {
  std::vector<unsigned> codes;
  RunOnPlatformThread([&] {
    // For i = 0, 1, 2 the faults are NullWrite, DivideByZero, NullWrite, so a thread is still
    // translated after it caught earlier faults of either kind.
    for (int i = 0; i < 3; ++i) {
      try {
        // The cast gives both branches of the conditional the type void.
        i % 2 == 0 ? faulttest::NullWrite() : static_cast<void>(faulttest::DivideByZero());
      } catch (const StructuredException& e) {
        codes.push_back(e.GetCode());
      }
    }
  });
  EXPECT_EQ(codes, (std::vector<unsigned>{0xC0000005, 0xC0000094, 0xC0000005}));
  // Each fault writes a dump of its own.
  EXPECT_EQ(Entries(dir.file("ErrorReports")).size(), 3u);
}

TEST_F(Faults, AMediumDumpAddsTheThreadsAndTheStatus) {
  // 2 gives the medium kind, as the dump's header checked below shows.
  settings.set("GenerateDumpFiles=2\n");
  const auto caught = faultOn([] {
    // 14 characters, within the 15 a Linux thread name may have, so it appears whole in the
    // threads list.
    pthread_setname_np(pthread_self(), "medium-faulter");
    faulttest::NullWrite();
  });
  ASSERT_TRUE(caught.has_value());
  const std::string name = Narrow(caught->GetDumpFileName());
  const std::string dump = readFile(name);
  EXPECT_EQ(dump.rfind("FAULTSNAP DUMP 1\nkind: medium\n", 0), 0u);
  const std::size_t threads = dump.find("\nthreads:\n");
  ASSERT_NE(threads, std::string::npos);
  // Searched from the threads section on, so only an entry of that section counts.
  EXPECT_NE(dump.find(" medium-faulter\n", threads), std::string::npos);
  EXPECT_NE(dump.find("\nstatus:\nName:"), std::string::npos);
  // The INFO line names a medium dump, not a minidump.
  EXPECT_EQ(log.messages(kobtest::atLevel("INFO")),
            std::vector<std::string>{"Creating a medium dump at '" + name + "'"});
}

// Kind 0: no dump and no ErrorReports folder; the exception has no name but still a pending
// dialog, and only the FATAL line is logged.
TEST_F(Faults, DumpKindZeroWritesNothingAndNamesNothing) {
  settings.set("GenerateDumpFiles=0\n");
  const auto caught = faultOn(faulttest::NullWrite);
  ASSERT_TRUE(caught.has_value());
  EXPECT_EQ(std::wstring(caught->GetDumpFileName()), L"");
  EXPECT_TRUE(caught->IsDialogPending());
  // The settings file is the only entry in dir.
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"faultsnap.conf"});
  EXPECT_EQ(log.messages(kobtest::atLevel("FATAL")),
            std::vector<std::string>{"handling a structured exception"});
  EXPECT_EQ(log.lines().size(), 1u);
}

// Kind 3: a name is made and the folder created 0700, but no file is written and no INFO line
// logged.
TEST_F(Faults, AnUnknownDumpKindNamesAFileButWritesNone) {
  settings.set("GenerateDumpFiles=3\n");
  const auto caught = faultOn(faulttest::NullWrite);
  ASSERT_TRUE(caught.has_value());
  const std::string name = Narrow(caught->GetDumpFileName());
  EXPECT_EQ(name.rfind(dir.file("ErrorReports/KOBService_x64_uni_1.12.0.7_"), 0), 0u) << name;
  EXPECT_EQ(Permissions(dir.file("ErrorReports")), 0700u);
  EXPECT_TRUE(Entries(dir.file("ErrorReports")).empty());
  EXPECT_TRUE(log.messages(kobtest::atLevel("INFO")).empty());
}

TEST_F(Faults, ASymbolicLinkAsTheDumpDirectoryIsNotWrittenThrough) {
  ScratchDir elsewhere;
  // ErrorReports is a link to another scratch directory; the link is not followed.
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), (dir.file("ErrorReports")).c_str()), 0);
  const auto caught = faultOn(faulttest::NullWrite);
  ASSERT_TRUE(caught.has_value());
  // The name that was meant stays, though nothing was written under it.
  EXPECT_EQ(Narrow(caught->GetDumpFileName()).rfind(dir.file("ErrorReports/KOBService_"), 0), 0u);
  EXPECT_TRUE(Entries(elsewhere.path()).empty());
}

TEST_F(Faults, ADumpDirectoryOfAnotherUserIsNotUsed) {
  // Handing a directory to another user needs root; other users skip.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to another user";
  ASSERT_EQ(::mkdir((dir.file("ErrorReports")).c_str(), 0777), 0);
  // World-writable but owned by another user id: a name is still given, but no file appears there.
  ASSERT_EQ(::chown((dir.file("ErrorReports")).c_str(), 65534, 65534), 0);
  const auto caught = faultOn(faulttest::NullWrite);
  ASSERT_TRUE(caught.has_value());
  EXPECT_FALSE(std::wstring(caught->GetDumpFileName()).empty());
  EXPECT_TRUE(Entries(dir.file("ErrorReports")).empty());
}

// A link planted at the dump's own name points at another file; Create replaces the link with a
// regular file of its own and leaves that file unchanged.
TEST_F(Faults, AnExistingFileOfTheNameIsReplacedNotWrittenThrough) {
  ASSERT_EQ(::mkdir((dir.file("ErrorReports")).c_str(), 0700), 0);
  faulttest::writeFile(dir.file("victim"), "keep me");
  const std::string name = dir.file("ErrorReports/planted.dmp");
  ASSERT_EQ(::symlink((dir.file("victim")).c_str(), name.c_str()), 0);
  const std::wstring wide = Wide(name);
  EXPECT_TRUE(ZeltoCommon::MiniDump::Create(wide.c_str(), nullptr));
  EXPECT_EQ(readFile(dir.file("victim")), "keep me");
  EXPECT_EQ(Permissions(name), 0600u);  // a regular file of its own now
  const std::string dump = readFile(name);
  EXPECT_EQ(dump.rfind("FAULTSNAP DUMP 1\nkind: small\n", 0), 0u);
  EXPECT_EQ(dump.find("\ncode:"), std::string::npos);  // no fault record was given
  EXPECT_EQ(log.messages(kobtest::atLevel("INFO")),
            std::vector<std::string>{"Creating a minidump at '" + name + "'"});

  // MidiDump writes a medium dump over the same name.
  EXPECT_TRUE(ZeltoCommon::MidiDump::Create(wide.c_str(), nullptr));
  EXPECT_EQ(readFile(name).rfind("FAULTSNAP DUMP 1\nkind: medium\n", 0), 0u);
  // The parent of this path is a regular file, so Create returns false.
  EXPECT_FALSE(ZeltoCommon::MiniDump::Create((wide + L"/below/a/file").c_str(), nullptr));
}

TEST_F(Faults, APathTooLongForTheBufferLeavesTheExceptionWithoutAName) {
  // A working directory so deep that the dump's full name exceeds PATH_MAX.
  const std::string level(250, 'd');
  // Sixteen levels of 250 characters add 16 × 251 = 4016 characters to the working directory's
  // path.
  for (int i = 0; i < 16; ++i) {
    // Each level is made and entered relative to the last, so each call sees a short path while
    // the whole path grows.
    ASSERT_EQ(::mkdir(level.c_str(), 0700), 0);
    ASSERT_EQ(::chdir(level.c_str()), 0);
  }
  const auto caught = faultOn(faulttest::NullWrite);
  ASSERT_TRUE(caught.has_value());
  // No name, yet the dialog is pending and one ERROR line gives the reason.
  EXPECT_EQ(std::wstring(caught->GetDumpFileName()), L"");
  EXPECT_TRUE(caught->IsDialogPending());
  EXPECT_EQ(log.messages(kobtest::atLevel("ERROR")),
            std::vector<std::string>{"StructuredException::TranslateException: exception caught: "
                                     "ComputeFullFilenameCreatePath: Buffer size too small"});
  // Nothing was created in the deep directory, not even ErrorReports.
  EXPECT_TRUE(Entries(".").empty());
}

TEST_F(Faults, AWorkingDirectoryThatIsGoneLeavesTheExceptionWithoutAName) {
  ASSERT_EQ(::mkdir((dir.file("gone")).c_str(), 0700), 0);
  ASSERT_EQ(::chdir((dir.file("gone")).c_str()), 0);
  // The process stays in a working directory that no longer exists.
  ASSERT_EQ(::rmdir((dir.file("gone")).c_str()), 0);
  const auto caught = faultOn(faulttest::NullWrite);
  ASSERT_TRUE(caught.has_value());
  EXPECT_EQ(std::wstring(caught->GetDumpFileName()), L"");
  EXPECT_EQ(log.messages(kobtest::atLevel("ERROR")),
            std::vector<std::string>{
                "StructuredException::TranslateException: exception caught: "
                "ComputeFullFilenameCreatePath: Error while determining the full path name of the "
                "dumpfile"});
}

TEST_F(Faults, FullPathsAreMadeAgainstTheWorkingDirectoryWithTheirDirectories) {
  // A relative name is resolved against the working directory, and its missing directories are
  // made 0700; the file itself is not created, so its permissions read as 0.
  EXPECT_EQ(ZeltoCommon::ComputeFullFilenameCreatePath(L"a/b/c.dmp"), Wide(dir.file("a/b/c.dmp")));
  EXPECT_EQ(Permissions(dir.file("a")), 0700u);
  EXPECT_EQ(Permissions(dir.file("a/b")), 0700u);
  EXPECT_EQ(Permissions(dir.file("a/b/c.dmp")), 0u);
  const std::string absolute = dir.file("x/y.dmp");
  // An absolute name comes back unchanged, with its directory made too.
  EXPECT_EQ(ZeltoCommon::ComputeFullFilenameCreatePath(Wide(absolute).c_str()), Wide(absolute));
  EXPECT_EQ(Permissions(dir.file("x")), 0700u);
  try {
    // A 5000-character name throws std::runtime_error with the buffer message instead of
    // returning.
    ZeltoCommon::ComputeFullFilenameCreatePath(std::wstring(5000, L'n').c_str());
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "ComputeFullFilenameCreatePath: Buffer size too small");
  }
}

TEST_F(Faults, WriteCrashDumpWithoutAFaultRecord) {
  std::wstring name;
  // With no record, the dump has the small header but neither a code nor registers.
  EXPECT_TRUE(ZeltoCommon::WriteCrashDump(nullptr, name));
  const std::string dump = readFile(Narrow(name));
  EXPECT_EQ(dump.rfind("FAULTSNAP DUMP 1\nkind: small\n", 0), 0u);
  EXPECT_EQ(dump.find("\ncode:"), std::string::npos);
  EXPECT_EQ(dump.find("\nregisters:"), std::string::npos);
  // With kind 0, WriteCrashDump returns false and leaves the name empty.
  settings.set("GenerateDumpFiles=0\n");
  std::wstring none;
  EXPECT_FALSE(ZeltoCommon::WriteCrashDump(nullptr, none));
  EXPECT_EQ(none, L"");
}

// A fault a peer can cause again and again writes a dump each time: the
// folder keeps the newest, within a number and a size, and touches nothing
// but dumps of its own user.
TEST_F(Faults, TheDumpFolderKeepsTheNewestDumpsWithinItsBound) {
  using ZeltoCommon::kKeptDumpBytes;
  using ZeltoCommon::kKeptDumpFiles;
  const std::string folder = dir.file("ErrorReports");
  // An old dump of `bytes` (sparse), modified `age` seconds ago.
  const auto plant = [&](const std::string& name, std::uint64_t bytes, int age) {
    const std::string path = folder + "/" + name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(bytes)), 0);
    const timespec when[2] = {{std::time(nullptr) - age, 0}, {std::time(nullptr) - age, 0}};
    ASSERT_EQ(::futimens(fd, when), 0);
    ::close(fd);
  };
  // Every entry ending in .dmp, whatever its type, so link.dmp and folder.dmp count here.
  const auto dumps = [&] {
    std::vector<std::string> names;
    for (const std::string& name : Entries(folder))
      if (name.size() > 4 && name.substr(name.size() - 4) == ".dmp") names.push_back(name);
    return names;
  };
  // lstat sees a link itself, not its target.
  const auto present = [&](const std::string& name) {
    struct stat about = {};
    return ::lstat((folder + "/" + name).c_str(), &about) == 0;
  };
  // Returns the new dump's name relative to the folder.
  const auto dumpOnce = [&] {
    std::wstring name;
    EXPECT_TRUE(ZeltoCommon::WriteCrashDump(nullptr, name));
    return Narrow(name).substr(folder.size() + 1);
  };
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  faulttest::writeFile(dir.file("victim"), "keep me");

  // A few dumps beside the new one: nothing goes.
  for (int i = 0; i < 5; ++i) plant("few" + std::to_string(i) + ".dmp", 100, 10000 - i);
  std::string latest = dumpOnce();
  EXPECT_EQ(dumps().size(), 6u);

  // Too many: the oldest go first, until the new one makes the bound.
  const unsigned many = kKeptDumpFiles + 20;
  // Ages 5000 - i: all newer than the few, with many1000 the oldest of them.
  for (unsigned i = 0; i < many; ++i)
    plant("many" + std::to_string(1000 + i) + ".dmp", 100, static_cast<int>(5000 - i));
  // A link, a folder and a file not ending in .dmp; none of them may be removed.
  ASSERT_EQ(::symlink(dir.file("victim").c_str(), (folder + "/link.dmp").c_str()), 0);
  ASSERT_EQ(::mkdir((folder + "/folder.dmp").c_str(), 0700), 0);
  faulttest::writeFile(folder + "/notes.txt", "not a dump");
  latest = dumpOnce();
  // kKeptDumpFiles regular dumps, the new one among them, plus the link and the folder that
  // dumps() lists.
  EXPECT_EQ(dumps().size(), kKeptDumpFiles + 2);  // with the link and the folder
  EXPECT_TRUE(present(latest));
  // Of the 6 + many before it, the oldest went: the few, then the oldest
  // of the many.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(present("few" + std::to_string(i) + ".dmp")) << i;
  // The 5 few, the earlier new dump and the many stood before; keeping kKeptDumpFiles - 1 removes
  // 6 + (kKeptDumpFiles + 20) - (kKeptDumpFiles - 1) = 27 whatever the bound: the few, then
  // many1000 to many1021.
  const unsigned gone = 6 + many - (kKeptDumpFiles - 1);
  for (unsigned i = 0; i < many; ++i)
    EXPECT_EQ(present("many" + std::to_string(1000 + i) + ".dmp"), i >= gone - 5) << i;
  EXPECT_TRUE(present("link.dmp"));
  EXPECT_TRUE(present("folder.dmp"));
  EXPECT_EQ(readFile(folder + "/notes.txt"), "not a dump");
  // The link's target is untouched.
  EXPECT_EQ(readFile(dir.file("victim")), "keep me");

  // Too large: the oldest go until the folder has room for the new one.
  for (const std::string& name : dumps()) {
    if (name != "link.dmp" && name != "folder.dmp") {
      ASSERT_EQ(::unlink((folder + "/" + name).c_str()), 0);
    }
  }
  // Ten dumps of an eighth of the byte bound each, 10/8 of it in all, aged 100 down to 91 seconds.
  const std::uint64_t large = kKeptDumpBytes / 8;
  for (int i = 0; i < 10; ++i) plant("large" + std::to_string(i) + ".dmp", large, 100 - i);
  latest = dumpOnce();
  std::uint64_t bytes = 0;
  for (const std::string& name : dumps()) {
    struct stat about = {};
    // Only regular files count, so neither the link's target nor the folder adds bytes.
    if (::lstat((folder + "/" + name).c_str(), &about) == 0 && S_ISREG(about.st_mode))
      bytes += static_cast<std::uint64_t>(about.st_size);
  }
  EXPECT_LE(bytes, kKeptDumpBytes);
  EXPECT_TRUE(present(latest));
  // Removing large0 to large2 leaves 7/8 of the bound, room for the new dump; removing only two
  // would leave 8/8 and no room.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(present("large" + std::to_string(i) + ".dmp"), i >= 3) << i;
}

}  // namespace
