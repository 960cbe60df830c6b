// A program with faultsnap for tests that need a process of their own, or a
// program directory of their own (a copy of this program, with or without a
// dialog library and a settings file beside it). It prints what it sees on
// its standard output, line by line:
//
//   faultsnap_helper fault       one fault on a platform thread, caught:
//                                "caught <code> <dump file> <dialog pending>",
//                                then "after catch" once the exception is gone,
//                                then "log <LEVEL> <message>" for each line of
//                                crash reporting
//   faultsnap_helper two-faults  two caught faults within one UTC minute:
//                                "fault <dump file> <dialog pending>" each
//
// Endings, each on a thread named "ending" unless said otherwise; the
// process has run a second thread before, so the C library takes its locks:
//   malloc-fault                 a fault inside malloc (a corrupted heap);
//                                "caught <code>" were it translated
//   malloc-fault-main            the same on the main thread
//   abort                        std::abort
//   assertion                    a failed assert
//   terminate                    an exception that leaves a std::thread
//   stack-overflow-std-thread    recursion without end on a std::thread
//                                started through Common::PlatformThread
//   out-of-memory                on the main thread, under an address-space
//                                limit, allocates with new until it fails
//                                (malloc took nearly every byte before):
//                                "bad_alloc" (or "allocated" when it did
//                                not fail), then "log <LEVEL> <message>"
//                                for each line of crash reporting
// No core file is written.
#undef NDEBUG  // the assertion scenario needs assert

#include <sys/resource.h>

#include <cassert>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <log4cxx/level.h>
#include <log4cxx/logger.h>

#include "common/platformthread.h"
#include "faultsnap/faultsnap.h"
#include "faulttesting.h"
#include "testing/eventually.h"
#include "testing/logcapture.h"
#include "testing/logsetup.h"
#include "testing/stackoverflow.h"
#include "zeltotools/zeltoexception.h"

namespace {

void Say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string Caught(const ZeltoCommon::StructuredException& e) {
  const std::wstring name = e.GetDumpFileName();
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", e.GetCode());
  return std::string(code) + " " + std::string(name.begin(), name.end()) + " " +
         (e.IsDialogPending() ? "pending" : "none");
}

void FaultOnce() {
  kobtest::LogCapture log("zeltotools.common.ZeltoException", log4cxx::Level::getAll());
  faulttest::RunOnPlatformThread([] {
    try {
      faulttest::NullWrite();
    } catch (const ZeltoCommon::StructuredException& e) {
      Say("caught " + Caught(e));
    }
    Say("after catch");
  });
  for (const auto& line : log.lines()) Say("log " + line.level + " " + line.message);
}

void TwoFaults() {
  // Both within one minute: not in its last three seconds.
  kobtest::eventually([] { return std::time(nullptr) % 60 < 57; });
  faulttest::RunOnPlatformThread([] {
    for (int i = 0; i < 2; ++i) {
      try {
        faulttest::NullWrite();
      } catch (const ZeltoCommon::StructuredException& e) {
        Say("fault " + Caught(e));
      }
    }
  });
}

// Corrupts the heap as a write through a freed pointer does, then
// allocates: malloc follows the corrupted link and faults, holding its
// arena's lock. A chunk too large for the per-thread cache goes to the
// unsorted bin when it is freed, its back link in the second word of what
// was its user data; a large request walks that bin, oldest chunk first,
// and reads through the link (here into the unmapped first page). The chunk
// must merge with no free neighbour when it is freed: its header says that
// the chunk before it is in use, and the fence is the chunk right after it.
void FaultInsideMalloc() {
  constexpr std::size_t kSize = 0x500;
  constexpr std::size_t kChunk = kSize + 16;  // with its header, rounded to 16
  std::uintptr_t* volatile chunk = nullptr;
  for (int attempt = 0; attempt < 1000 && chunk == nullptr; ++attempt) {
    auto* candidate = static_cast<std::uintptr_t*>(std::malloc(kSize));
    const void* fence = std::malloc(0x20);
    // The word before the user data: the chunk's size, bit 0 "the chunk
    // before is in use". Those that do not fit stay allocated, out of the way.
    const auto address = reinterpret_cast<std::uintptr_t>(candidate);
    const auto header = *reinterpret_cast<volatile std::uintptr_t*>(address - sizeof address);
    if (reinterpret_cast<std::uintptr_t>(fence) == address + kChunk && (header & 1) != 0) {
      chunk = candidate;
    }
  }
  if (chunk == nullptr) {
    Say("no chunk to corrupt");
    return;
  }
  std::free(chunk);
  static_cast<volatile std::uintptr_t*>(chunk)[1] = 0x1000;
  for (int i = 0; i < 64; ++i) {
    void* volatile larger = std::malloc(0x600);  // kept, so each takes a chunk anew
    (void)larger;
  }
  Say("malloc returned");
}

// Runs `ending` on a platform thread named "ending"; says "caught <code>"
// should a StructuredException come out of it.
void EndOnPlatformThread(const std::function<void()>& ending) {
  faulttest::RunOnPlatformThread([&] {
    Common::PlatformThread::SetName("ending");
    try {
      ending();
    } catch (const ZeltoCommon::StructuredException& e) {
      Say("caught " + Caught(e));
    }
  });
}

// The process's address space now, in bytes.
std::size_t AddressSpace() {
  std::ifstream status("/proc/self/status");
  std::string word;
  while (status >> word) {
    if (word == "VmSize:") {
      std::size_t kib = 0;
      status >> kib;
      return kib * 1024;
    }
  }
  return 0;
}

// Touches `bytes` of the stack below the caller's frame, so that the stack's
// mapping has grown by then and needs no address space later.
__attribute__((noinline)) void GrowStack(std::size_t bytes) {
  volatile char* pad = static_cast<volatile char*>(__builtin_alloca(bytes));
  for (std::size_t i = 0; i < bytes; i += 4096) pad[i] = 0;
}

// Under an address-space limit, takes every byte the limit leaves with malloc
// (which never calls the new-handler), in blocks from 1 MiB down to 16
// bytes; then allocates with new what is left until an allocation fails,
// with nothing left for the report but crash reporting's reserve.
void RunOutOfMemory() {
  kobtest::LogCapture log("zeltotools.common.ZeltoException", log4cxx::Level::getAll());
  std::vector<void*> taken;
  taken.reserve(1 << 20);
  std::vector<char*> allocated;
  allocated.reserve(1 << 20);
  GrowStack(512 * 1024);
  const rlimit limit = {AddressSpace() + (64 << 20), RLIM_INFINITY};
  if (::setrlimit(RLIMIT_AS, &limit) != 0) {
    Say("cannot limit the address space");
    return;
  }
  for (std::size_t size = 1 << 20; size >= 16; size /= 4) {
    while (taken.size() < taken.capacity()) {
      void* block = std::malloc(size);
      if (block == nullptr) break;
      taken.push_back(block);
    }
  }
  bool badAlloc = false;
  try {
    while (allocated.size() < allocated.capacity()) allocated.push_back(new char[64]);
  } catch (const std::bad_alloc&) {
    badAlloc = true;
  }
  for (char* block : allocated) delete[] block;
  for (void* block : taken) std::free(block);
  const rlimit none = {RLIM_INFINITY, RLIM_INFINITY};
  ::setrlimit(RLIMIT_AS, &none);
  Say(badAlloc ? "bad_alloc" : "allocated");
  for (const auto& line : log.lines()) Say("log " + line.level + " " + line.message);
}

int Main(const std::string& scenario, int argc) {
  if (scenario == "fault") {
    FaultOnce();
    return 0;
  }
  if (scenario == "two-faults") {
    TwoFaults();
    return 0;
  }
  if (scenario == "out-of-memory") {
    RunOutOfMemory();
    return 0;
  }
  const std::map<std::string, std::function<void()>> endings = {
      {"malloc-fault", [] { EndOnPlatformThread(FaultInsideMalloc); }},
      {"malloc-fault-main", FaultInsideMalloc},
      {"abort", [] { EndOnPlatformThread([] { std::abort(); }); }},
      {"assertion", [argc] { EndOnPlatformThread([argc] { assert(argc < 0); }); }},
      {"terminate",
       [] {
         Common::PlatformThread::StartStd([] {
           Common::PlatformThread::SetName("ending");
           throw std::runtime_error("not caught");
         }).join();
       }},
      {"stack-overflow-std-thread",
       [] {
         Common::PlatformThread::StartStd([] {
           Common::PlatformThread::SetName("ending");
           kobtest::UseUpTheStack();
         }).join();
       }},
  };
  const auto ending = endings.find(scenario);
  if (ending == endings.end()) {
    std::fprintf(stderr, "unknown scenario \"%s\"\n", scenario.c_str());
    return 2;
  }
  const rlimit noCore = {0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
  std::thread([] {}).join();  // from now on the C library takes its locks
  ending->second();
  Say("survived");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  IncludeMiniDump();
  kobtest::setUpTestProcess();
  return Main(argc > 1 ? argv[1] : "", argc);
}
