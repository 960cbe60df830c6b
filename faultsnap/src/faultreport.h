// The steps of a fault's report that the translator, the run-time handlers
// and the public dump functions share. The dump is written first, in the
// signal handler's terms (WriteCrashDumpSilently); for a fault that is
// translated, logging and everything that allocates follow
// (FinishCrashDump). A fault that ends the process is reported in the signal
// handler's terms alone (ReportFatalFault).
#ifndef ZELTOTOOLS_SRC_FAULTREPORT_H_
#define ZELTOTOOLS_SRC_FAULTREPORT_H_

#include <limits.h>

#include <cstdint>
#include <string>

#include <log4cxx/logger.h>

#include "faultorigin.h"
#include "zeltotools/zeltoexception.h"

namespace ZeltoCommon {

// "zeltotools.common.ZeltoException", the logger of every line of crash
// reporting.
const log4cxx::LoggerPtr& ReportLogger();

enum class PathError { None, BufferTooSmall, NotDetermined };

// What WriteCrashDumpSilently did.
struct DumpOutcome {
  std::uint32_t kind = 0;  // the settings' dump kind; 0 when none was tried
  bool busy = false;       // none was tried: another dump was being written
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

// Sets aside the memory that StructuredException::NewHandler releases
// before it reports an allocation failure. Called when faultsnap is loaded.
void KeepAllocationReserve();

// Why a fault ends the process instead of becoming an exception.
enum class FatalReason {
  MainThread,     // on the thread that loaded faultsnap
  StackOverflow,  // the thread's stack is used up
  ForeignCode,    // in code that cannot take an exception (faultorigin.h)
  Abort,          // the process aborted itself (abort, a failed assertion,
                  // std::terminate): SIGABRT, code 0
};

// A fault that ends the process: the dump, then one line on standard error,
// formatted in a fixed buffer and written with write(2):
//   <application>[<pid>]: FATAL handling a structured exception <code>
//   (<description>) in thread <id> "<name>" at <address> in <module>,
//   <reason>: the process ends. <what became of the dump>
// (an abort: "... FATAL handling an abort (SIGABRT) in thread <id>
// "<name>": the process ends. ..."), control characters shown as '?'. With
// bit 29 of the settings no dump: the line, then a debugger break request.
// Async-signal-safe: it allocates nothing and takes no lock, so it works
// whatever the faulting thread held. The caller then lets the fault take
// its default action.
void ReportFatalFault(const ExceptionPointers& pointers, FatalReason reason,
                      const CodeOrigin& origin);

}  // namespace ZeltoCommon

#endif  // ZELTOTOOLS_SRC_FAULTREPORT_H_
