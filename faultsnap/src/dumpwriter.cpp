// The text crash dump (see dumpwriter.h and crashdump.h).
#include "dumpwriter.h"

#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "dumpfolder.h"
#include "signalsafe.h"
#include "zeltotools/applicationinfo.h"

namespace ZeltoCommon {

namespace {

const char* SignalName(int signo) {
  switch (signo) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return "other";
  }
}

// Builds the whole header in one 1024-byte FixedText and hands it to the writer in a single write
// call. The lines come out in this order: the format line, the kind, the application, the version,
// the UTC time and the faulting thread.
void WriteHeader(FdWriter& out, DumpKind kind) {
  char buffer[1024];
  FixedText line(buffer, sizeof buffer);
  line.text("FAULTSNAP DUMP 1\nkind: ").text(kind == DumpKind::Small ? "small" : "medium");
  line.text("\napplication: ").wide(GetApplicationName());
  line.text("\nversion: ").wide(GetApplicationVersionText());
  const UtcTime now = UtcNow();
  line.text("\ntime: ").decimal(static_cast<unsigned>(now.year), 4).text("-");
  line.decimal(static_cast<unsigned>(now.month), 2)
      .text("-")
      .decimal(static_cast<unsigned>(now.day), 2);
  line.text("T").decimal(static_cast<unsigned>(now.hour), 2).text(":");
  line.decimal(static_cast<unsigned>(now.minute), 2).text(":");
  line.decimal(static_cast<unsigned>(now.second), 2).text("Z");
  // PR_GET_NAME fills at most 16 bytes, including the terminator. The seventeenth byte and the
  // zero fill keep the name terminated, and leave it empty if prctl fails.
  char name[17] = {};
  ::prctl(PR_GET_NAME, name, 0, 0, 0);
  // gettid gives the kernel thread id, the same number that names the thread's entry under
  // /proc/self/task in the threads section.
  line.text("\nthread: ").decimal(static_cast<std::uint64_t>(::gettid())).text(" ").text(name);
  line.text("\n");
  out.write(line);
}

// The code line is always written. The signal, si_code and address lines appear only when a
// siginfo is present.
void WriteFaultRecord(FdWriter& out, const ExceptionPointers& pointers) {
  char buffer[256];
  FixedText line(buffer, sizeof buffer);
  line.text("code: ").hex(pointers.code, 8).text("\n");
  if (pointers.signal != nullptr) {
    line.text("signal: ").text(SignalName(pointers.signal->si_signo));
    line.text("\nsi_code: ").signedDecimal(pointers.signal->si_code);
    line.text("\naddress: ").hex(reinterpret_cast<std::uintptr_t>(pointers.signal->si_addr), 16);
    line.text("\n");
  }
  out.write(line);
}

// Registers are read from the signal's ucontext. Their layout depends on the machine, so each
// architecture has its own branch.
void WriteRegisters(FdWriter& out, const ucontext_t& context) {
  out.write("registers:\n");
#if defined(__x86_64__)
  // Pairs a printed name with its gregs index. Each entry becomes one line, such as "rip" and then
  // 16 hex digits.
  static const struct {
    const char* name;
    int index;
  } kRegisters[] = {
      {"rax", REG_RAX}, {"rbx", REG_RBX},    {"rcx", REG_RCX},       {"rdx", REG_RDX},
      {"rsi", REG_RSI}, {"rdi", REG_RDI},    {"rbp", REG_RBP},       {"rsp", REG_RSP},
      {"r8", REG_R8},   {"r9", REG_R9},      {"r10", REG_R10},       {"r11", REG_R11},
      {"r12", REG_R12}, {"r13", REG_R13},    {"r14", REG_R14},       {"r15", REG_R15},
      {"rip", REG_RIP}, {"eflags", REG_EFL}, {"trapno", REG_TRAPNO}, {"err", REG_ERR},
  };
  for (const auto& r : kRegisters) {
    char buffer[64];
    FixedText line(buffer, sizeof buffer);
    line.text(r.name).text(" ");
    line.hex(static_cast<std::uint64_t>(context.uc_mcontext.gregs[r.index]), 16).text("\n");
    out.write(line);
  }
#elif defined(__aarch64__)
  // The 31 general registers x0 to x30 sit in regs. The sp, pc and pstate registers are separate
  // fields, written afterwards in one buffer.
  for (int i = 0; i < 31; ++i) {
    char buffer[64];
    FixedText line(buffer, sizeof buffer);
    line.text("x").decimal(static_cast<unsigned>(i)).text(" ");
    line.hex(context.uc_mcontext.regs[i], 16).text("\n");
    out.write(line);
  }
  char buffer[128];
  FixedText line(buffer, sizeof buffer);
  line.text("sp ").hex(context.uc_mcontext.sp, 16).text("\npc ").hex(context.uc_mcontext.pc, 16);
  line.text("\npstate ").hex(context.uc_mcontext.pstate, 16).text("\n");
  out.write(line);
#else
  (void)context;
  out.write("(not recorded on this machine)\n");
#endif
}

// Records the return addresses of the current stack, at most 64 frames; deeper frames are dropped.
// Only addresses are written, so they can be matched against the maps section of the same dump.
void WriteBacktrace(FdWriter& out) {
  out.write("backtrace:\n");
  void* frames[64];
  const int count = ::backtrace(frames, 64);
  for (int i = 0; i < count; ++i) {
    char buffer[64];
    FixedText line(buffer, sizeof buffer);
    line.text("#").decimal(static_cast<unsigned>(i)).text(" ");
    line.hex(reinterpret_cast<std::uintptr_t>(frames[i]), 16).text("\n");
    out.write(line);
  }
}

// One line per thread of the process: its id and name.
void WriteThreads(FdWriter& out) {
  out.write("threads:\n");
  // Each thread of the process has an entry in /proc/self/task. When the directory cannot be
  // opened, the section holds just "(unavailable)".
  const int tasks = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (tasks < 0) {
    out.write("(unavailable)\n");
    return;
  }
  ForEachDirectoryEntry(tasks, [&](const char* task, unsigned char) {
    // Only entries that begin with a digit are thread ids; this skips "." and "..".
    if (task[0] < '0' || task[0] > '9') return;
    char pathBuffer[64];
    FixedText path(pathBuffer, sizeof pathBuffer);
    path.text("/proc/self/task/").text(task).text("/comm");
    // Reads at most 31 bytes so a terminator always fits. If the open or the read fails, the name
    // stays empty. The trailing newline of comm is then cut.
    char name[32] = {};
    const int comm = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (comm >= 0) {
      const ssize_t got = ::read(comm, name, sizeof name - 1);
      if (got > 0) name[got] = '\0';
      ::close(comm);
    }
    char* newline = std::strchr(name, '\n');
    if (newline != nullptr) *newline = '\0';
    char buffer[96];
    FixedText line(buffer, sizeof buffer);
    line.text(task).text(" ").text(name).text("\n");
    out.write(line);
  });
  ::close(tasks);
}

// Sections are written in a fixed order: header, fault record, registers (only with a context),
// backtrace and maps. Medium dumps also get threads and status. A dump that stops partway lacks
// the final "end of dump" line.
void WriteDump(FdWriter& out, DumpKind kind, const ExceptionPointers* pointers) {
  WriteHeader(out, kind);
  if (pointers != nullptr) {
    WriteFaultRecord(out, *pointers);
    if (pointers->context != nullptr) WriteRegisters(out, *pointers->context);
  }
  WriteBacktrace(out);
  out.write("maps:\n");
  out.copyFile("/proc/self/maps");
  if (kind == DumpKind::Medium) {
    WriteThreads(out);
    out.write("status:\n");
    out.copyFile("/proc/self/status");
  }
  out.write("end of dump\n");
}

}  // namespace

// Splits path at its last slash. For example, "/tmp/a.dmp" gives directory "/tmp" and name
// "a.dmp", and "/a.dmp" gives directory "/" (length 1). A path with no slash, or one ending in a
// slash, is refused.
bool WriteDumpFile(const char* path, DumpKind kind, const ExceptionPointers* pointers,
                   bool inDumpFolder) {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr || slash[1] == '\0') return false;
  char directoryBuffer[PATH_MAX];
  FixedText directory(directoryBuffer, sizeof directoryBuffer);
  directory.text(path, slash == path ? 1 : static_cast<std::size_t>(slash - path));
  if (!directory.fits()) return false;
  const char* name = slash + 1;

  // O_NOFOLLOW refuses a directory whose last component is a symbolic link. The fstat check then
  // requires that the effective user owns it.
  const int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return false;
  struct stat about = {};
  if (::fstat(dir, &about) != 0 || about.st_uid != ::geteuid()) {
    ::close(dir);
    return false;
  }
  // Pruning runs before the unlink, so its byte bound counts the folder without the new dump.
  if (inDumpFolder) MakeRoomForDump(dir);
  // A new file every time: whatever lay under the name (a link, a file of
  // someone else's) is replaced, never written through.
  ::unlinkat(dir, name, 0);
  // O_EXCL makes the open fail if anything took the name again after the unlink.
  const int fd = ::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  ::close(dir);
  if (fd < 0) return false;
  FdWriter out(fd);
  WriteDump(out, kind, pointers);
  // Both the flush and the close must succeed. The close runs even when the flush failed, so the
  // descriptor is always released.
  const bool written = out.flush();
  return ::close(fd) == 0 && written;
}

}  // namespace ZeltoCommon
