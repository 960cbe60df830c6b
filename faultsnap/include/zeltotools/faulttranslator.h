// The fault translator: how a fault signal becomes a StructuredException on
// the faulting thread.
//
// SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT get one process-wide action
// (on the thread's alternate stack, the signal not blocked while it runs).
// Only faults the kernel raises for an instruction (si_code > 0) are
// handled, and the process's own SIGABRT (abort, a failed assertion,
// std::terminate); any other signal sent with kill or raise takes its
// default action. A handled fault is given its exception code
// (ExceptionCodeOfSignal) and then:
//   - an abort, a stack overflow (a SIGSEGV at the guard below the thread's
//     stack, code 0xC00000FD), a fault outside code that can take an
//     exception (in the C library or another library not built with
//     -fnon-call-exceptions, see src/faultorigin.h) and a fault on the thread
//     that loaded faultsnap end the process: the dump and one FATAL line on
//     standard error, written with nothing but async-signal-safe calls (the
//     faulting thread may hold the allocator's lock), then the signal's
//     default action;
//   - any other fault, in this system's own code on any other thread:
//     StructuredException::TranslateException logs it and throws from the
//     handler into the faulting code (every target of the system is built
//     with -fnon-call-exceptions, so the fault unwinds like a throw there).
// A fault inside the handler itself takes the default action.
//
// Threads that EquipThreadForFaults has seen have an alternate signal
// stack, so even a stack overflow there is dumped; other threads handle
// faults on their own stack. Every thread the program starts is equipped
// through Common::PlatformThread's start hook.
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

// Installs the signal actions, notes the calling thread as the loader
// thread, whose faults are not translated, and faultsnap's own directory;
// gives the thread an alternate stack.
// Called once, when faultsnap is loaded. In builds with a sanitizer, which
// owns the fault signals and alternate stacks, neither is touched here nor
// by EquipThreadForFaults.
ZELTOTOOLS_EXPORT void InstallFaultTranslator();

// Gives the calling thread an alternate signal stack (freed when the thread
// ends) and notes its stack's bounds. A second call does nothing.
ZELTOTOOLS_EXPORT void EquipThreadForFaults();

}  // namespace ZeltoCommon

#endif  // ZELTOTOOLS_FAULTTRANSLATOR_H_
