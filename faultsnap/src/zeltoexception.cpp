// ZeltoException and StructuredException: the fault translator's report and
// exception, and the run-time handlers (see zeltoexception.h).
#include "zeltotools/zeltoexception.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include <log4cxx/logmanager.h>

#include "common/logfailures.h"
#include "faultreport.h"
#include "signalsafe.h"
#include "zeltotools/debuggerbreak.h"
#include "zeltotools/dumpsettings.h"
#include "zeltotools/exceptiondialog.h"

namespace ZeltoCommon {

namespace {

// Memory set aside for reporting an allocation failure: released before the
// report, so that its log lines find memory, and taken again after it.
constexpr std::size_t kAllocationReserveSize = 256 * 1024;
std::atomic<void*> allocationReserve{nullptr};

void TakeAllocationReserve() {
  void* block = std::malloc(kAllocationReserveSize);  // malloc: no new-handler
  void* none = nullptr;
  if (block != nullptr && !allocationReserve.compare_exchange_strong(none, block)) std::free(block);
}

// Set while the thread reports an allocation failure: an allocation that
// fails meanwhile is not reported again. Initial-exec TLS: reading it never
// allocates (faultsnap is loaded with the program).
__thread bool reportingAllocationFailure __attribute__((tls_model("initial-exec")));

class AllocationFailureReport {
 public:
  AllocationFailureReport() {
    reportingAllocationFailure = true;
    std::free(allocationReserve.exchange(nullptr));
  }
  ~AllocationFailureReport() {
    TakeAllocationReserve();
    reportingAllocationFailure = false;
  }
  AllocationFailureReport(const AllocationFailureReport&) = delete;
  AllocationFailureReport& operator=(const AllocationFailureReport&) = delete;
};

// The UTC minute of the last dump that could lead to a dialog.
std::atomic<std::int64_t> lastDialogMinute{-1};

// True for the first written dump of a UTC minute: only that one may lead to
// a dialog.
bool FirstDumpOfItsMinute() {
  const std::int64_t minute = UtcNow().minutes;
  return lastDialogMinute.exchange(minute) != minute;
}

// Bit 30: the log lines reach their appenders, then the process ends at
// once. Other threads may still run, so nothing of the process is torn
// down (no static destructors, no exit handlers).
[[noreturn]] void ExitAfterDump() {
  log4cxx::LogManager::shutdown();
  ::_exit(1);
}

struct FaultReport {
  std::wstring dumpFileName;
  bool showDialog = true;
};

// What follows the dump: FATAL, the dump's line, the dialog minute and the
// exit of bit 30.
FaultReport ReportAfterDump(std::uint32_t settings, const DumpOutcome& outcome) {
  LOG4CXX_FATAL(ReportLogger(), "handling a structured exception");
  FaultReport report;
  Common::logFailures(
      [&] {
        if (FinishCrashDump(outcome, report.dumpFileName)) {
          report.showDialog = FirstDumpOfItsMinute();
          if ((settings & kExitAfterDumpBit) != 0) ExitAfterDump();
        }
      },
      [&](const char* error) {
        if (error)
          LOG4CXX_ERROR(ReportLogger(),
                        "StructuredException::TranslateException: exception caught: " << error);
        else
          LOG4CXX_ERROR(ReportLogger(),
                        "StructuredException::TranslateException: unknown exception caught");
      });
  return report;
}

// The dump as `settings` ask, then what follows it.
FaultReport DumpAndReport(const ExceptionPointers* pointers, std::uint32_t settings) {
  DumpOutcome outcome;
  WriteCrashDumpSilently(pointers, settings, outcome);
  return ReportAfterDump(settings, outcome);
}

// A fault's report. False when the settings ask for a debugger break
// instead: then only FATAL is logged and the break requested.
bool ReportFault(const ExceptionPointers* pointers, FaultReport& report) {
  const std::uint32_t settings = GetDumpSettings();
  if ((settings & kDebuggerBreakBit) != 0) {
    LOG4CXX_FATAL(ReportLogger(), "handling a structured exception");
    RequestDebuggerBreak();
    return false;
  }
  report = DumpAndReport(pointers, settings);
  return true;
}

// A run-time handler's report: ERROR with its name, then as an access
// violation without a fault record. False when the settings ask for a
// debugger break instead.
bool ReportRuntimeFailure(const char* handler, FaultReport& report) {
  LOG4CXX_ERROR(ReportLogger(), handler);
  const std::uint32_t settings = GetDumpSettings();
  if ((settings & kDebuggerBreakBit) != 0) {
    RequestDebuggerBreak();
    return false;
  }
  report = DumpAndReport(nullptr, settings);
  return true;
}

}  // namespace

ZeltoException::ZeltoException(const std::string& message) : std::logic_error(message) {}

ZeltoException::~ZeltoException() = default;

StructuredException::StructuredException(unsigned code, std::wstring dumpFileName, bool showDialog)
    : ZeltoException(GetExceptionDescription(code)),
      code_(code),
      dumpFileName_(std::move(dumpFileName)),
      showDialog_(showDialog) {}

StructuredException::~StructuredException() {
  if (!showDialog_) return;
  try {
    StructuredException::ShowDialog();
  } catch (...) {
    // A dialog that fails is no reason to end the process.
  }
}

const char* StructuredException::what() const noexcept { return ZeltoException::what(); }

unsigned StructuredException::GetCode() const { return code_; }

const wchar_t* StructuredException::GetDescription() const {
  return GetExceptionDescriptionW(code_);
}

const wchar_t* StructuredException::GetDumpFileName() const { return dumpFileName_.c_str(); }

void StructuredException::SuppressDialog() { showDialog_ = false; }

void StructuredException::ShowDialog() {
  showDialog_ = false;
  if ((GetDumpSettings() & kDialogBits) != 0) ShowExceptionDialog(code_, dumpFileName_.c_str());
}

void StructuredException::TranslateException(unsigned int code, const ExceptionPointers* pointers) {
  FaultReport report;
  if (ReportFault(pointers, report)) {
    throw StructuredException(code, std::move(report.dumpFileName), report.showDialog);
  }
}

void StructuredException::InvalidParameter(const wchar_t*, const wchar_t*, const wchar_t*,
                                           unsigned int, std::uintptr_t) {
  FaultReport report;
  if (ReportRuntimeFailure("StructuredException::InvalidParameter", report)) {
    throw StructuredException(kAccessViolation, std::move(report.dumpFileName), report.showDialog);
  }
}

void KeepAllocationReserve() { TakeAllocationReserve(); }

int StructuredException::NewHandler(std::size_t) {
  // An allocation of the report itself that fails: no second report (it
  // would fail the same way, over and over).
  if (reportingAllocationFailure) throw std::bad_alloc();
  const AllocationFailureReport reporting;
  FaultReport report;
  if (!ReportRuntimeFailure("StructuredException::NewHandler", report)) {
    // Returning asks operator new to try again; without a handler it then
    // throws std::bad_alloc.
    std::set_new_handler(nullptr);
    return 0;
  }
  // Not a StructuredException: nothrow new turns only std::bad_alloc into a
  // null result, and callers catch allocation failures as std::bad_alloc.
  throw std::bad_alloc();
}

void StructuredException::PureCallHandler() {
  FaultReport report;
  if (ReportRuntimeFailure("StructuredException::PureCallHandler", report)) {
    throw StructuredException(kAccessViolation, std::move(report.dumpFileName), report.showDialog);
  }
}

}  // namespace ZeltoCommon
