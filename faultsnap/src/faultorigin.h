// Where a fault arose: the module whose code holds the interrupted
// instruction, and whether that code can take an exception thrown from the
// fault.
//
// Code that can take such an exception is this system's own: the program
// itself and the libraries that lie in faultsnap's own directory, every one
// of them built with -fnon-call-exceptions. Everything else (the C library
// with its allocator, the C++ run time, log4cxx, the database client
// libraries, the dynamic loader) was not built for it: unwinding out of it
// would leave its state half changed and its locks held, so a fault there
// ends the process.
#ifndef ZELTOTOOLS_SRC_FAULTORIGIN_H_
#define ZELTOTOOLS_SRC_FAULTORIGIN_H_

#include <ucontext.h>

#include <cstdint>

namespace ZeltoCommon {

struct CodeOrigin {
  // The path of the module as the dynamic loader knows it, "" for the
  // program; null when no loaded module holds the address.
  const char* module = nullptr;
  bool canTakeException = false;
};

// Notes the directory of faultsnap's own library. Called once, when
// faultsnap is loaded, before any fault is handled.
void NoteOwnLibraryDirectory();

// The origin of the code at `address`. Async-signal-safe (the dynamic
// loader's lock-free lookup and stat).
CodeOrigin OriginOf(std::uintptr_t address);

// The address of the instruction that the signal interrupted; 0 where this
// machine's context is not known here.
std::uintptr_t InstructionAddress(const ucontext_t& context);

}  // namespace ZeltoCommon

#endif  // ZELTOTOOLS_SRC_FAULTORIGIN_H_
