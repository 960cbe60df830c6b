// The steps of a fault's report that the translator, the run-time handlers
// and the public dump functions share. The dump is written first, in the
// signal handler's terms (WriteCrashDumpSilently); logging and everything
// that allocates follow (FinishCrashDump, ReportFatalFault).
#ifndef ZELTOTOOLS_SRC_FAULTREPORT_H_
#define ZELTOTOOLS_SRC_FAULTREPORT_H_

#include <limits.h>

#include <cstdint>
#include <string>

#include <log4cxx/logger.h>

#include "zeltotools/zeltoexception.h"

namespace ZeltoCommon {

// "zeltotools.common.ZeltoException", the logger of every line of crash
// reporting.
const log4cxx::LoggerPtr& ReportLogger();

enum class PathError { None, BufferTooSmall, NotDetermined };

// What WriteCrashDumpSilently did.
struct DumpOutcome {
  std::uint32_t kind = 0;  // the settings' dump kind; 0 when none was tried
  PathError error = PathError::None;
  bool named = false;    // path holds the full name of the dump
  bool written = false;  // the dump file was written
  char path[PATH_MAX] = {};
};

// Makes fileName absolute against the working directory into `out` and
// creates its missing directories (0700). Async-signal-safe.
PathError FullPathCreateDirectories(const char* fileName, char* out, std::size_t capacity);

// WriteCrashDump up to the written file, without logging: one dump at a time
// in the process (a call while another writes does nothing), named and
// written as `settings` ask. Async-signal-safe.
void WriteCrashDumpSilently(const ExceptionPointers* pointers, std::uint32_t settings,
                            DumpOutcome& outcome);

// The rest of WriteCrashDump: fileName receives the full name when one was
// made, the INFO line of the dump's kind is logged, a path error is thrown as
// its std::runtime_error. True when the dump was written.
bool FinishCrashDump(const DumpOutcome& outcome, std::wstring& fileName);

// A fault that ends the process (on the loader thread, or a stack overflow):
// the dump, then FATAL "handling a structured exception" and the dump's
// line, no exception. With bit 29 of the settings only FATAL and a debugger
// break request. The caller then lets the fault take its default action.
void ReportFatalFault(const ExceptionPointers& pointers);

}  // namespace ZeltoCommon

#endif  // ZELTOTOOLS_SRC_FAULTREPORT_H_
