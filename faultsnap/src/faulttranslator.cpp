// The fault translator over POSIX signals (see faulttranslator.h).
#include "zeltotools/faulttranslator.h"

#include <execinfo.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "faultorigin.h"
#include "faultreport.h"
#include "zeltotools/zeltoexception.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define FAULTSNAP_SANITIZER_OWNS_SIGNALS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define FAULTSNAP_SANITIZER_OWNS_SIGNALS 1
#endif
#endif

namespace ZeltoCommon {

namespace {

#ifdef FAULTSNAP_SANITIZER_OWNS_SIGNALS
constexpr bool kSanitizerOwnsFaultSignals = true;
#else
constexpr bool kSanitizerOwnsFaultSignals = false;
#endif

// The signals of faults, and SIGABRT, with which the process aborts itself.
constexpr int kHandledSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// Room for the report, its log lines and the throw; a guard page below.
constexpr std::size_t kAlternateStackSize = 256 * 1024;

// A fault below a thread's stack within this distance of its end is a stack
// overflow: the guard page and whatever a large frame skips past it.
constexpr std::uintptr_t kOverflowReach = 64 * 1024;

// What the signal handler needs of its thread. Initial-exec TLS: reading it
// in a signal handler never allocates (faultsnap is loaded with the program).
struct ThreadFaultState {
  std::uintptr_t stackLow;  // 0 when not known
  std::uintptr_t guardSize;
  bool loader;    // the thread that loaded faultsnap
  bool handling;  // a fault of this thread is being handled
};
__thread ThreadFaultState threadState __attribute__((tls_model("initial-exec")));

// The calling thread's alternate signal stack, removed and freed when the
// thread ends.
class AlternateStack {
 public:
  AlternateStack() = default;
  AlternateStack(const AlternateStack&) = delete;
  AlternateStack& operator=(const AlternateStack&) = delete;

  ~AlternateStack() {
    if (mapping_ == nullptr) return;
    stack_t off = {};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
    ::munmap(mapping_, size_);
  }

  void install() {
    if (mapping_ != nullptr) return;
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t size = kAlternateStackSize + page;
    void* mapping = ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
    if (mapping == MAP_FAILED) return;
    ::mprotect(mapping, page, PROT_NONE);
    stack_t stack = {};
    stack.ss_sp = static_cast<char*>(mapping) + page;
    stack.ss_size = kAlternateStackSize;
    if (::sigaltstack(&stack, nullptr) != 0) {
      ::munmap(mapping, size);
      return;
    }
    mapping_ = mapping;
    size_ = size;
  }

 private:
  void* mapping_ = nullptr;
  std::size_t size_ = 0;
};

void NoteStackBounds() {
  pthread_attr_t attributes;
  if (::pthread_getattr_np(::pthread_self(), &attributes) != 0) return;
  void* low = nullptr;
  std::size_t size = 0;
  std::size_t guard = 0;
  if (::pthread_attr_getstack(&attributes, &low, &size) == 0) {
    ::pthread_attr_getguardsize(&attributes, &guard);
    threadState.stackLow = reinterpret_cast<std::uintptr_t>(low);
    threadState.guardSize = guard;
  }
  ::pthread_attr_destroy(&attributes);
}

bool IsStackOverflow(const siginfo_t& info) {
  const std::uintptr_t low = threadState.stackLow;
  if (low == 0) return false;
  const auto address = reinterpret_cast<std::uintptr_t>(info.si_addr);
  const std::uintptr_t reach = threadState.guardSize + kOverflowReach;
  return address < low + 4096 && address >= (low > reach ? low - reach : 0);
}

void RestoreDefaultAction(int signo) {
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signo, &action, nullptr);
}

// Marks the thread as handling a fault until the handler returns or its
// exception leaves it.
class HandlingScope {
 public:
  HandlingScope() { threadState.handling = true; }
  ~HandlingScope() { threadState.handling = false; }
  HandlingScope(const HandlingScope&) = delete;
  HandlingScope& operator=(const HandlingScope&) = delete;
};

// True for a signal this handler reports: a fault the kernel raised for an
// instruction, or the process's own SIGABRT (abort raises it with tgkill).
bool IsReported(int signo, const siginfo_t& info) {
  if (signo == SIGABRT) return info.si_code <= 0 && info.si_pid == ::getpid();
  return info.si_code > 0;
}

// Returning from a fault's handler runs the faulting instruction again; with
// the default action restored, that ends the process with the signal. An
// abort is raised again at once.
void OnFault(int signo, siginfo_t* info, void* context) {
  if (!IsReported(signo, *info)) {
    // Sent by another process, or by kill or raise: the default action.
    RestoreDefaultAction(signo);
    ::raise(signo);
    return;
  }
  if (threadState.handling) {
    RestoreDefaultAction(signo);
    return;
  }
  const HandlingScope scope;
  ExceptionPointers pointers;
  pointers.code = ExceptionCodeOfSignal(signo, info->si_code);
  pointers.signal = info;
  pointers.context = static_cast<const ucontext_t*>(context);
  if (signo == SIGSEGV && IsStackOverflow(*info)) pointers.code = kStackOverflow;
  const CodeOrigin origin = OriginOf(InstructionAddress(*pointers.context));
  FatalReason reason;
  if (signo == SIGABRT) {
    reason = FatalReason::Abort;
  } else if (pointers.code == kStackOverflow) {
    reason = FatalReason::StackOverflow;
  } else if (!origin.canTakeException) {
    reason = FatalReason::ForeignCode;
  } else if (threadState.loader) {
    reason = FatalReason::MainThread;
  } else {
    StructuredException::TranslateException(pointers.code, &pointers);
    RestoreDefaultAction(signo);  // returned: a debugger break was asked for
    return;
  }
  ReportFatalFault(pointers, reason, origin);
  RestoreDefaultAction(signo);
  if (signo == SIGABRT) ::raise(SIGABRT);
}

}  // namespace

unsigned ExceptionCodeOfSignal(int signo, int siCode) {
  if (siCode <= 0) return 0;
  switch (signo) {
    case SIGSEGV: return kAccessViolation;
    case SIGBUS: return siCode == BUS_ADRALN ? kDatatypeMisalignment : kInPageError;
    case SIGFPE:
      switch (siCode) {
        case FPE_INTDIV: return 0xC0000094;
        case FPE_INTOVF: return 0xC0000095;
        case FPE_FLTDIV: return 0xC000008E;
        case FPE_FLTOVF: return 0xC0000091;
        case FPE_FLTUND: return 0xC0000093;
        case FPE_FLTRES: return 0xC000008F;
        case FPE_FLTSUB: return 0xC000008C;
        default: return 0xC0000090;
      }
    case SIGILL:
      return siCode == ILL_PRVOPC || siCode == ILL_PRVREG ? 0xC0000096 : kIllegalInstruction;
    default: return 0;
  }
}

void EquipThreadForFaults() {
  // A sanitizer keeps alternate stacks of its own for its own handlers.
  if (kSanitizerOwnsFaultSignals) return;
  thread_local AlternateStack alternateStack;
  alternateStack.install();
  if (threadState.stackLow == 0) NoteStackBounds();
}

void InstallFaultTranslator() {
  threadState.loader = true;
  NoteOwnLibraryDirectory();
  EquipThreadForFaults();
  // The first backtrace loads the unwinder; a fault's dump must not be the
  // first.
  void* frame[1];
  ::backtrace(frame, 1);
  if (kSanitizerOwnsFaultSignals) return;
  struct sigaction action = {};
  action.sa_sigaction = &OnFault;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  for (int signo : kHandledSignals) ::sigaction(signo, &action, nullptr);
}

}  // namespace ZeltoCommon
