// Dump file names, their directories and the two kinds of dump (see
// crashdump.h and faultreport.h).
#include "zeltotools/crashdump.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <stdexcept>

#include "dumpwriter.h"
#include "faultreport.h"
#include "signalsafe.h"
#include "widetext.h"
#include "zeltotools/applicationinfo.h"
#include "zeltotools/dumpsettings.h"

namespace ZeltoCommon {

namespace {

// Dumps being written now (only the one that raised it from 0 writes), and
// the number of the last dump name made.
std::atomic<int> dumpsInProgress{0};
// fetch_add returns the previous value, and the caller adds 1, so the first dump name carries 1.
std::atomic<unsigned> dumpNumber{0};

class DumpInProgress {
 public:
  // Only the guard that raised the counter from 0 is first. While it lives, the counter stays at
  // least 1, so a fault during a dump finds itself not first and is marked busy.
  DumpInProgress() : first_(dumpsInProgress.fetch_add(1) == 0) {}
  ~DumpInProgress() { dumpsInProgress.fetch_sub(1); }
  DumpInProgress(const DumpInProgress&) = delete;
  DumpInProgress& operator=(const DumpInProgress&) = delete;
  bool first() const { return first_; }

 private:
  bool first_;
};

// Turns a path error into the std::runtime_error messages the header promises; None returns
// without throwing.
void ThrowPathError(PathError error) {
  switch (error) {
    case PathError::None: return;
    case PathError::BufferTooSmall:
      throw std::runtime_error("ComputeFullFilenameCreatePath: Buffer size too small");
    case PathError::NotDetermined:
      throw std::runtime_error(
          "ComputeFullFilenameCreatePath: Error while determining the full path name of the "
          "dumpfile");
  }
}

void LogDumpCreation(DumpKind kind, const char* path) {
  LOG4CXX_INFO(
      ReportLogger(),
      (kind == DumpKind::Small ? "Creating a minidump at '" : "Creating a medium dump at '")
          << path << "'");
}

// Logs the INFO line before writing, unlike the fault path, which logs after writing.
bool CreateDump(DumpKind kind, const wchar_t* fileName, const ExceptionPointers* pointers) {
  const std::string path = ToUtf8(fileName);
  LogDumpCreation(kind, path.c_str());
  return WriteDumpFile(path.c_str(), kind, pointers);
}

}  // namespace

// A function-local static, so the logger is looked up once, on first use.
const log4cxx::LoggerPtr& ReportLogger() {
  static const log4cxx::LoggerPtr logger =
      log4cxx::Logger::getLogger("zeltotools.common.ZeltoException");
  return logger;
}

PathError FullPathCreateDirectories(const char* fileName, char* out, std::size_t capacity) {
  FixedText full(out, capacity);
  // A relative name gets the working directory in front. For the root "/", no second slash is
  // added, so "a" becomes "/a".
  if (fileName[0] != '/') {
    char directory[PATH_MAX];
    if (::getcwd(directory, sizeof directory) == nullptr) {
      // getcwd fails with ERANGE when the working directory's path is longer than PATH_MAX.
      return errno == ERANGE ? PathError::BufferTooSmall : PathError::NotDetermined;
    }
    full.text(directory).text(std::strcmp(directory, "/") == 0 ? "" : "/");
  }
  full.text(fileName);
  if (!full.fits()) return PathError::BufferTooSmall;
  // Every directory on the way that does not exist yet, the file's own last.
  char* const last = std::strrchr(out, '/');
  // Cuts the text at each '/' after the first character in turn, creating each missing prefix. For
  // "/w/ErrorReports/a.dmp", it checks "/w" and then "/w/ErrorReports". Because the loop runs up
  // to and including the last slash, the file's own directory is made too. A failed mkdir is
  // ignored.
  for (char* at = out + 1; at <= last; ++at) {
    if (*at != '/') continue;
    *at = '\0';
    if (::access(out, F_OK) != 0) ::mkdir(out, 0700);
    *at = '/';
  }
  return PathError::None;
}

void WriteCrashDumpSilently(const ExceptionPointers* pointers, std::uint32_t settings,
                            DumpOutcome& outcome) {
  const DumpInProgress guard;
  if (!guard.first()) {
    outcome.busy = true;
    return;
  }
  // The kind is stored before the zero check, so a caller can see that no dump was asked for.
  outcome.kind = settings & kDumpKindMask;
  if (outcome.kind == 0) return;
  const UtcTime now = UtcNow();
  // The number is drawn only for faults that will be named, so busy faults and kind 0 do not use
  // up numbers.
  const unsigned number = dumpNumber.fetch_add(1) + 1;
  char buffer[PATH_MAX];
  FixedText name(buffer, sizeof buffer);
  name.text("ErrorReports/").wide(GetApplicationName()).text("_x64_uni_");
  name.wide(GetApplicationVersionText()).text("_");
  // Fixed-width fields: hour 9, minute 5 and second 3 give "090503".
  name.decimal(static_cast<unsigned>(now.year), 4).decimal(static_cast<unsigned>(now.month), 2);
  name.decimal(static_cast<unsigned>(now.day), 2).text("_");
  name.decimal(static_cast<unsigned>(now.hour), 2).decimal(static_cast<unsigned>(now.minute), 2);
  name.decimal(static_cast<unsigned>(now.second), 2).text("_").decimal(number).text(".dmp");
  if (!name.fits()) {
    outcome.error = PathError::BufferTooSmall;
    return;
  }
  outcome.error = FullPathCreateDirectories(name.c_str(), outcome.path, sizeof outcome.path);
  if (outcome.error != PathError::None) return;
  // Set before writing, so a name is reported even when the write fails. A kind other than 1 or 2
  // is named but never written.
  outcome.named = true;
  if (outcome.kind == kSmallDump) {
    outcome.written = WriteDumpFile(outcome.path, DumpKind::Small, pointers, true);
  } else if (outcome.kind == kMediumDump) {
    outcome.written = WriteDumpFile(outcome.path, DumpKind::Medium, pointers, true);
  }
}

// Does the work the signal-safe phase cannot do: throwing, wide conversion and logging. When
// nothing was named, fileName is left as it was.
bool FinishCrashDump(const DumpOutcome& outcome, std::wstring& fileName) {
  ThrowPathError(outcome.error);
  if (!outcome.named) return false;
  fileName = FromUtf8(outcome.path);
  if (outcome.kind == kSmallDump) LogDumpCreation(DumpKind::Small, outcome.path);
  if (outcome.kind == kMediumDump) LogDumpCreation(DumpKind::Medium, outcome.path);
  return outcome.written;
}

bool WriteCrashDump(const ExceptionPointers* pointers, std::wstring& fileName) {
  DumpOutcome outcome;
  // Runs both phases on the calling thread, and reads the settings word once for this dump.
  WriteCrashDumpSilently(pointers, GetDumpSettings(), outcome);
  return FinishCrashDump(outcome, fileName);
}

std::wstring ComputeFullFilenameCreatePath(const wchar_t* fileName) {
  const std::string name = ToUtf8(fileName);
  char full[PATH_MAX];
  ThrowPathError(FullPathCreateDirectories(name.c_str(), full, sizeof full));
  return FromUtf8(full);
}

// Both dump kinds go through CreateDump and differ only in the kind they pass.
bool MiniDump::Create(const wchar_t* fileName, const ExceptionPointers* pointers) {
  return CreateDump(DumpKind::Small, fileName, pointers);
}

bool MidiDump::Create(const wchar_t* fileName, const ExceptionPointers* pointers) {
  return CreateDump(DumpKind::Medium, fileName, pointers);
}

}  // namespace ZeltoCommon
