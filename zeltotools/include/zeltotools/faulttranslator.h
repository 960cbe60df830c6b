// The fault translator: how a fault signal becomes a StructuredException on
// the faulting thread.
//
// SIGSEGV, SIGBUS, SIGFPE and SIGILL get one process-wide action (on the
// thread's alternate stack, the signal not blocked while it runs). Only
// faults the kernel raises for an instruction (si_code > 0) are handled; a
// signal sent with kill takes its default action. A handled fault is given
// its exception code (ExceptionCodeOfSignal) and then:
//   - on the thread that loaded faultsnap, and for a stack overflow (a
//     SIGSEGV at the guard below the thread's stack, code 0xC00000FD): the
//     dump and the FATAL line, then the default action ends the process;
//   - on any other thread: StructuredException::TranslateException throws
//     from the handler into the faulting code (every target is built with
//     -fnon-call-exceptions, so the fault unwinds like a throw there).
// A fault inside the handler itself takes the default action.
//
// Threads that EquipThreadForFaults has seen have an alternate signal
// stack, so even a stack overflow there is dumped; other threads handle
// faults on their own stack.
#ifndef ZELTOTOOLS_FAULTTRANSLATOR_H_
#define ZELTOTOOLS_FAULTTRANSLATOR_H_

#include "zeltotools/export.h"

namespace ZeltoCommon {

// The exception code of a fault signal and its si_code: SIGSEGV 0xC0000005;
// SIGBUS BUS_ADRALN 0x80000002, else 0xC0000006; SIGFPE INTDIV 0xC0000094,
// INTOVF 0xC0000095, FLTDIV 0xC000008E, FLTOVF 0xC0000091, FLTUND
// 0xC0000093, FLTRES 0xC000008F, FLTSUB 0xC000008C, FLTINV and any other
// 0xC0000090; SIGILL PRVOPC and PRVREG 0xC0000096, else 0xC000001D. 0 for
// another signal or an si_code that is not a kernel fault's (<= 0).
ZELTOTOOLS_EXPORT unsigned ExceptionCodeOfSignal(int signo, int siCode);

// Installs the signal actions and notes the calling thread as the loader
// thread, whose faults are not translated; gives it an alternate stack.
// Called once, when faultsnap is loaded. In builds with a sanitizer, which
// owns the fault signals and alternate stacks, neither is touched here nor
// by EquipThreadForFaults.
ZELTOTOOLS_EXPORT void InstallFaultTranslator();

// Gives the calling thread an alternate signal stack (freed when the thread
// ends) and notes its stack's bounds. A second call does nothing.
ZELTOTOOLS_EXPORT void EquipThreadForFaults();

}  // namespace ZeltoCommon

#endif  // ZELTOTOOLS_FAULTTRANSLATOR_H_
