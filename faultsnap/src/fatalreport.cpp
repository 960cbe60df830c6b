// The report of a fault that ends the process (see faultreport.h): the dump
// and one line on standard error, with nothing but what a signal handler may
// call, whatever the faulting thread held (the allocator's lock, a logger's).
#include <sys/prctl.h>
#include <unistd.h>

#include "faultreport.h"
#include "signalsafe.h"
#include "zeltotools/applicationinfo.h"
#include "zeltotools/debuggerbreak.h"
#include "zeltotools/dumpsettings.h"

namespace ZeltoCommon {

namespace {

const char* ReasonText(FatalReason reason) {
  switch (reason) {
    case FatalReason::MainThread: return "on the main thread";
    case FatalReason::StackOverflow: return "a stack overflow";
    case FatalReason::ForeignCode: return "outside code that can take an exception";
    case FatalReason::Abort: return nullptr;  // "an abort" says it
  }
  return nullptr;
}

// "<application>[<pid>]: FATAL handling ... in thread <id> "<name>""
void WriteWhat(FixedText& line, const ExceptionPointers& pointers, FatalReason reason) {
  line.wide(GetApplicationName()).text("[").decimal(static_cast<unsigned>(::getpid()));
  line.text("]: FATAL handling ");
  if (reason == FatalReason::Abort) {
    line.text("an abort (SIGABRT)");
  } else {
    line.text("a structured exception ").hex(pointers.code, 8);
    line.text(" (").text(GetExceptionDescription(pointers.code)).text(")");
  }
  char name[17] = {};
  ::prctl(PR_GET_NAME, name, 0, 0, 0);
  line.text(" in thread ").decimal(static_cast<std::uint64_t>(::gettid()));
  line.text(" \"").text(name).text("\"");
}

// " at <address> in <module>", for a fault (an abort's address is the C
// library's raise).
void WriteWhere(FixedText& line, const ExceptionPointers& pointers, FatalReason reason,
                const CodeOrigin& origin) {
  if (reason == FatalReason::Abort || pointers.context == nullptr) return;
  line.text(" at ").hex(InstructionAddress(*pointers.context), 16).text(" in ");
  if (origin.module == nullptr) {
    line.text("no loaded module");
  } else if (*origin.module == '\0') {
    line.text("the program");
  } else {
    line.text(origin.module);
  }
}

void WriteDumpOutcome(FixedText& line, const DumpOutcome& outcome) {
  if (outcome.written) {
    line.text(" Dump: '").text(outcome.path).text("'.");
  } else if (outcome.named) {
    line.text(" Dump '").text(outcome.path).text("' not written.");
  } else if (outcome.busy) {
    line.text(" No dump: another one was being written.");
  } else if (outcome.error != PathError::None) {
    line.text(" No dump: its path could not be made.");
  } else {
    line.text(" No dump (the dump settings ask for none).");
  }
}

}  // namespace

void ReportFatalFault(const ExceptionPointers& pointers, FatalReason reason,
                      const CodeOrigin& origin) {
  const std::uint32_t settings = GetDumpSettings();
  const bool debuggerBreak = (settings & kDebuggerBreakBit) != 0;
  DumpOutcome outcome;
  if (!debuggerBreak) WriteCrashDumpSilently(&pointers, settings, outcome);

  char buffer[2 * PATH_MAX + 1024];
  FixedText line(buffer, sizeof buffer - 1);
  WriteWhat(line, pointers, reason);
  WriteWhere(line, pointers, reason, origin);
  if (const char* why = ReasonText(reason)) line.text(", ").text(why);
  line.text(": the process ends.");
  if (debuggerBreak) {
    line.text(" A debugger break is requested.");
  } else {
    WriteDumpOutcome(line, outcome);
  }
  // One line, whatever the paths and the thread name hold; it ends with its
  // line feed even when it was cut.
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(buffer[i]);
    if (c < 0x20 || c == 0x7F) buffer[i] = '?';
  }
  buffer[line.size()] = '\n';
  WriteAll(STDERR_FILENO, buffer, line.size() + 1);

  if (debuggerBreak) RequestDebuggerBreak();
}

}  // namespace ZeltoCommon
