// The exception class, the description texts, the exception codes of fault
// signals, the application facts and the version information's answers.
#include <signal.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "zeltotools/applicationinfo.h"
#include "zeltotools/faulttranslator.h"
#include "zeltotools/versioninfo.h"
#include "zeltotools/zeltoexception.h"

namespace {

using ZeltoCommon::StructuredException;

// Codes one away from listed ones, such as 0xC00000FE next to 0xC00000FD and 0xFFFFFFFE next to
// 0xFFFFFFFF, must give an empty text rather than a neighbour's.
TEST(ExceptionDescription, EveryCodeHasItsTextAndOthersNone) {
  struct Case {
    unsigned code;
    const char* text;
  };
  const Case cases[] = {
      {0x80000002,
       "The thread tried to read or write data that is misaligned on hardware that does not "
       "provide alignment. For example, 16-bit values must be aligned on 2-byte boundaries; "
       "32-bit values on 4-byte boundaries, and so on"},
      {0x80000003, "A breakpoint was encountered"},
      {0x80000004,
       "A trace trap or other single-instruction mechanism signaled that one instruction has "
       "been executed"},
      {0xC0000005,
       "The thread tried to read from or write to a virtual address for which it does not have "
       "the appropriate access"},
      {0xC0000006,
       "The thread tried to access a page that was not present, and the system was unable to "
       "load the page. For example, this exception might occur if a network connection is lost "
       "while running a program over the network"},
      {0xC000001D, "The thread tried to execute an invalid instruction"},
      {0xC0000025,
       "The thread tried to continue execution after a noncontinuable exception occurred"},
      {0xC0000026,
       "An exception handler returned an invalid disposition to the exception dispatcher. "
       "Programmers using a high-level language such as C should never encounter this "
       "exception"},
      {0xC000008C,
       "The thread tried to access an array element that is out of bounds and the underlying "
       "hardware supports bounds checking"},
      {0xC000008D,
       "One of the operands in a floating-point operation is denormal. A denormal value is one "
       "that is too small to represent as a standard floating-point value"},
      {0xC000008E,
       "The thread tried to divide a floating-point value by a floating-point divisor of zero"},
      {0xC000008F,
       "The result of a floating-point operation cannot be represented exactly as a decimal "
       "fraction"},
      {0xC0000090, "Operation invalid for the given arguments"},
      {0xC0000091,
       "The exponent of a floating-point operation is greater than the magnitude allowed by the "
       "corresponding type"},
      {0xC0000092,
       "The stack overflowed or underflowed as the result of a floating-point operation"},
      {0xC0000093,
       "The exponent of a floating-point operation is less than the magnitude allowed by the "
       "corresponding type"},
      {0xC0000094, "The thread tried to divide an integer value by an integer divisor of zero"},
      {0xC0000095,
       "The result of an integer operation caused a carry out of the most significant bit of "
       "the result"},
      {0xC0000096,
       "The thread tried to execute an instruction whose operation is not allowed in the "
       "current machine mode"},
      {0xC00000FD, "The thread used up its stack"},
      {0xFFFFFFFF, "The CRT detected usage of an invalid argument."},
      // Codes the table lacks.
      {0, ""},
      {0x80000001, ""},
      {0xC0000001, ""},
      {0xC00000FE, ""},
      {0xFFFFFFFE, ""},
  };
  // The same text must come from three places: the free function, what() and the wide
  // GetDescription().
  for (const Case& c : cases) {
    EXPECT_STREQ(ZeltoCommon::GetExceptionDescription(c.code), c.text) << std::hex << c.code;
    // An empty dump name and no pending dialog; only the code matters here.
    const StructuredException e(c.code, L"", false);
    EXPECT_STREQ(e.what(), c.text) << std::hex << c.code;
    // The expected wide text is widened one char at a time, which gives the same text because
    // every text in the table is ASCII.
    EXPECT_EQ(std::wstring(e.GetDescription()), std::wstring(c.text, c.text + strlen(c.text)));
  }
}

// Code, dump name and pending flag travel with a copy, and the flag can then be cleared on its
// own.
TEST(StructuredException, CarriesItsCodeDumpNameAndFlagThroughCopies) {
  StructuredException e(0xC0000094, L"/tmp/ErrorReports/x.dmp", true);
  EXPECT_EQ(e.GetCode(), 0xC0000094u);
  EXPECT_EQ(std::wstring(e.GetDumpFileName()), L"/tmp/ErrorReports/x.dmp");
  EXPECT_TRUE(e.IsDialogPending());
  const StructuredException copy(e);
  EXPECT_EQ(copy.GetCode(), 0xC0000094u);
  EXPECT_EQ(std::wstring(copy.GetDumpFileName()), L"/tmp/ErrorReports/x.dmp");
  EXPECT_TRUE(copy.IsDialogPending());
  // Clears the flag on e alone; the copy was made before.
  e.SuppressDialog();
  EXPECT_FALSE(e.IsDialogPending());
  StructuredException shown(0xC0000005, L"", true);
  shown.ShowDialog();  // no dialog library beside the test: nothing shown, the flag cleared
  EXPECT_FALSE(shown.IsDialogPending());
  // Caught as what it derives from.
  try {
    // Caught by the std::logic_error handler below; were that not a base of StructuredException,
    // the exception would escape and fail the test.
    throw StructuredException(0xC0000005, L"", false);
  } catch (const std::logic_error& caught) {
    EXPECT_STREQ(caught.what(), ZeltoCommon::GetExceptionDescription(0xC0000005));
  }
}

TEST(StructuredException, EachThreadConvertsItsDescriptionIntoItsOwnBuffer) {
  const StructuredException mine(0xC0000005, L"", false);
  // The raw pointer is kept, not a copy of the text, so a buffer shared between threads would show
  // in the check after the join.
  const wchar_t* description = mine.GetDescription();
  const std::wstring before = description;
  std::thread([] {
    const StructuredException theirs(0xC00000FD, L"", false);
    EXPECT_EQ(std::wstring(theirs.GetDescription()), L"The thread used up its stack");
  }).join();
  // Read through the pointer taken before the other thread ran; a shared buffer would now hold
  // "The thread used up its stack".
  EXPECT_EQ(std::wstring(description), before);
}

// Faults raised by an instruction map by signal and si_code; signals sent by a process, a trap and
// an abort map to 0.
TEST(FaultTranslator, SignalsAndTheirCodesGiveTheExceptionCode) {
  struct Case {
    int signo;
    int siCode;
    unsigned expected;
  };
  // SIGFPE with an si_code the table does not know, 99, gives the same code as FPE_FLTINV.
  const Case cases[] = {
      {SIGSEGV, SEGV_MAPERR, 0xC0000005},
      {SIGSEGV, SEGV_ACCERR, 0xC0000005},
      {SIGBUS, BUS_ADRALN, 0x80000002},
      {SIGBUS, BUS_ADRERR, 0xC0000006},
      {SIGBUS, BUS_OBJERR, 0xC0000006},
      {SIGFPE, FPE_INTDIV, 0xC0000094},
      {SIGFPE, FPE_INTOVF, 0xC0000095},
      {SIGFPE, FPE_FLTDIV, 0xC000008E},
      {SIGFPE, FPE_FLTOVF, 0xC0000091},
      {SIGFPE, FPE_FLTUND, 0xC0000093},
      {SIGFPE, FPE_FLTRES, 0xC000008F},
      {SIGFPE, FPE_FLTINV, 0xC0000090},
      {SIGFPE, FPE_FLTSUB, 0xC000008C},
      {SIGFPE, 99, 0xC0000090},
      {SIGILL, ILL_PRVOPC, 0xC0000096},
      {SIGILL, ILL_PRVREG, 0xC0000096},
      {SIGILL, ILL_ILLOPC, 0xC000001D},
      {SIGILL, ILL_BADSTK, 0xC000001D},
      // Not a fault an instruction raised: sent by kill, tkill or sigqueue.
      {SIGSEGV, SI_USER, 0},
      {SIGSEGV, SI_TKILL, 0},
      {SIGBUS, SI_QUEUE, 0},
      {SIGTRAP, TRAP_BRKPT, 0},
      {SIGABRT, 1, 0},
  };
  for (const Case& c : cases) {
    // Both numbers are streamed so a failure names the pair.
    EXPECT_EQ(ZeltoCommon::ExceptionCodeOfSignal(c.signo, c.siCode), c.expected)
        << "signal " << c.signo << ", si_code " << c.siCode;
  }
}

TEST(VersionInfo, TheAdapterAnswersWithTheProgramsConstants) {
  const zeltotools::SecurityIVersionInfoAdapter adapter;
  // Called through the IVersionInfo reference, so the adapter's overrides answer.
  const zeltotools::IVersionInfo& info = adapter;
  EXPECT_EQ(std::wstring(info.GetVersionTextW()), L"1.12.0.7");
  EXPECT_STREQ(info.GetVersionText(), "1.12.0.7");
  EXPECT_EQ(std::wstring(info.GetProductNameW()), L"KOBService");
  EXPECT_EQ(std::wstring(info.GetBuildTextW()),
            L"Build 52222346c669486973277309ce996fc3005201cb of 2019-07-09 09:11:59 (UTC)");
  EXPECT_EQ(std::wstring(info.GetExtraTextW()), L"");
  // Answers gathered into a table so that a failing one is named by its operation.
  const struct {
    const char* operation;
    int answer;
    int expected;
  } numbers[] = {
      {"GetMajorVersion", info.GetMajorVersion(), 1},
      {"GetMinorVersion", info.GetMinorVersion(), 12},
      {"GetRevisionNumber", info.GetRevisionNumber(), 7},
      {"GetBuildNumber", info.GetBuildNumber(), 0},
  };
  for (const auto& n : numbers) EXPECT_EQ(n.answer, n.expected) << n.operation;
  EXPECT_FALSE(info.GetFlag());
}

// Works on process-wide state: first the values set at load, then changed ones, and at the end the
// name set back to the one checked first.
TEST(ApplicationInfo, SetAtLoadAndNamesCutTo127Characters) {
  // What faultsnap set when it was loaded.
  EXPECT_EQ(std::wstring(ZeltoCommon::GetApplicationName()), L"KOBService");
  // Not allowed at load; the next call allows it.
  EXPECT_FALSE(ZeltoCommon::IsDialogAllowed());
  EXPECT_EQ(std::wstring(ZeltoCommon::GetApplicationVersionText()), L"1.12.0.7");

  // Static, so the object handed over below lives to the end of the process.
  static zeltotools::SecurityIVersionInfoAdapter other;
  const std::wstring longName(300, L'n');
  // 300 characters go in and 127 come back; the null version info gives an empty version text.
  ZeltoCommon::SetApplicationInfo(longName.c_str(), true, nullptr);
  EXPECT_EQ(std::wstring(ZeltoCommon::GetApplicationName()), longName.substr(0, 127));
  EXPECT_TRUE(ZeltoCommon::IsDialogAllowed());
  EXPECT_EQ(std::wstring(ZeltoCommon::GetApplicationVersionText()), L"");
  // A null name gives an empty name.
  ZeltoCommon::SetApplicationInfo(nullptr, false, &other);
  EXPECT_EQ(std::wstring(ZeltoCommon::GetApplicationName()), L"");
  // Sets the name back to the one checked at the start of the test.
  ZeltoCommon::SetApplicationInfo(L"KOBService", false, &other);
}

}  // namespace
