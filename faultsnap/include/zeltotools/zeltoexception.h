// The exceptions of crash reporting: a fault (an invalid memory access, a
// bus error, an arithmetic or illegal-instruction trap) and the run-time
// failures that faultsnap reports become a StructuredException that the code
// of the faulting thread catches like any std::exception; its what() is the
// fault's description, so a served method's fault is answered with it.
//
// How a fault is reported, in this order: the dump is written (as the dump
// settings ask, see dumpsettings.h and crashdump.h), then FATAL "handling a
// structured exception" and the dump's INFO line are logged on
// "zeltotools.common.ZeltoException", then the exception is thrown. Only the
// first dump of each UTC minute carries the show-dialog flag. With bit 30 of
// the settings the process ends with exit code 1 after a written dump; with
// bit 29 nothing is dumped or translated and a debugger break is requested.
#ifndef ZELTOTOOLS_ZELTOEXCEPTION_H_
#define ZELTOTOOLS_ZELTOEXCEPTION_H_

#include <signal.h>
#include <ucontext.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "zeltotools/export.h"

namespace ZeltoCommon {

// Exception codes with a description (GetExceptionDescription).
inline constexpr unsigned kDatatypeMisalignment = 0x80000002;
inline constexpr unsigned kAccessViolation = 0xC0000005;
inline constexpr unsigned kInPageError = 0xC0000006;
inline constexpr unsigned kIllegalInstruction = 0xC000001D;
inline constexpr unsigned kStackOverflow = 0xC00000FD;
inline constexpr unsigned kInvalidArgument = 0xFFFFFFFF;

// What the system recorded of one fault: its code, the signal's information
// and the interrupted thread's machine context. Pointers are null when the
// report comes from a run-time handler, which has no fault record.
struct ExceptionPointers {
  unsigned code = 0;
  const siginfo_t* signal = nullptr;
  const ucontext_t* context = nullptr;
};

// The description text of an exception code; "" for a code without one.
ZELTOTOOLS_EXPORT const char* GetExceptionDescription(const unsigned& code);

// The description as wide text in a buffer of 1024 wide characters that
// belongs to the calling thread, valid until its next call on that thread.
ZELTOTOOLS_EXPORT const wchar_t* GetExceptionDescriptionW(unsigned code);

class ZELTOTOOLS_EXPORT ZeltoException : public std::logic_error {
 public:
  explicit ZeltoException(const std::string& message);
  ZeltoException(const ZeltoException&) = default;
  ZeltoException& operator=(const ZeltoException&) = default;
  ~ZeltoException() override;
};

// A translated fault. Destroying it while its show-dialog flag is set shows
// the exception dialog when the settings word has any of the bits
// 0xF0000000 (exceptiondialog.h); each object shows at most one dialog.
// Copies copy the code, the dump file name and the flag.
class ZELTOTOOLS_EXPORT StructuredException : public ZeltoException {
 public:
  // dumpFileName is the full path of the dump meant for this fault, empty
  // when no name was made.
  StructuredException(unsigned code, std::wstring dumpFileName, bool showDialog);
  StructuredException(const StructuredException&) = default;
  StructuredException& operator=(const StructuredException&) = default;
  ~StructuredException() override;

  const char* what() const noexcept override;
  virtual unsigned GetCode() const;
  // The description (GetExceptionDescriptionW).
  virtual const wchar_t* GetDescription() const;
  virtual const wchar_t* GetDumpFileName() const;
  // Clears the show-dialog flag.
  virtual void SuppressDialog();
  // Clears the flag and shows the dialog when the settings ask for one.
  virtual void ShowDialog();

  // Whether destroying this object may still show the dialog.
  bool IsDialogPending() const { return showDialog_; }

  // The fault translator: reports the fault and throws a
  // StructuredException of `code`. Returns only when the settings ask for a
  // debugger break instead (bit 29); the fault then takes the system's
  // ordinary course.
  static void TranslateException(unsigned int code, const ExceptionPointers* pointers);

  // The run-time handlers: ERROR with the handler's name, then reported
  // like an access violation without a fault record. InvalidParameter and
  // PureCallHandler throw a StructuredException; NewHandler throws
  // std::bad_alloc, which operator new passes on and nothrow new turns into
  // a null result. With bit 29 each requests a debugger break and returns,
  // NewHandler after removing itself (so the allocation then fails with
  // std::bad_alloc). The arguments are not used.
  //
  // NewHandler reports with the memory of a reserve (256 KiB, set aside
  // when faultsnap is loaded) released first and taken again afterwards. An
  // allocation that fails while the thread reports throws std::bad_alloc at
  // once, unreported: one failure is reported once.
  static void InvalidParameter(const wchar_t* expression, const wchar_t* function,
                               const wchar_t* file, unsigned int line, std::uintptr_t reserved);
  static int NewHandler(std::size_t size);
  static void PureCallHandler();

 private:
  unsigned code_;
  std::wstring dumpFileName_;
  bool showDialog_;
};

}  // namespace ZeltoCommon

#endif  // ZELTOTOOLS_ZELTOEXCEPTION_H_
