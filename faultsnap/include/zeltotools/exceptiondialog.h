// The exception dialog: a library outside this system, "libgux_uni_x64.so",
// whose function "ShowExceptionDialogEx" shows a fault to the user.
//
// It is used only from the program's own directory, found by the absolute
// path of the running executable, and not when the file is writable by its
// group or by others: the program never runs code from places it does not
// control. No such library, or no such function in it: no dialog, nothing
// logged. The library is loaded for one dialog and freed right after it.
#ifndef ZELTOTOOLS_EXCEPTIONDIALOG_H_
#define ZELTOTOOLS_EXCEPTIONDIALOG_H_

#include <cstddef>

#include "zeltotools/export.h"

namespace ZeltoCommon {

inline constexpr char kExceptionDialogLibrary[] = "libgux_uni_x64.so";
inline constexpr char kExceptionDialogFunction[] = "ShowExceptionDialogEx";

// The record handed to "ShowExceptionDialogEx", packed to 4 bytes (60 in
// all). Its texts are valid for the call only.
#pragma pack(push, 4)
struct ExceptionDialogInfo {
  int reserved;                    // 0
  const wchar_t* applicationName;  // the process-wide application name
  const wchar_t* version;          // its version text
  const wchar_t* charSet;          // "uni"
  const wchar_t* platform;         // "x64"
  const wchar_t* description;      // the exception code's description
  const wchar_t* dumpFileName;     // "" when no name was made
  const wchar_t* contact;          // the settings file's Contact line
};
#pragma pack(pop)

static_assert(sizeof(ExceptionDialogInfo) == 60);
static_assert(offsetof(ExceptionDialogInfo, applicationName) == 4);
static_assert(offsetof(ExceptionDialogInfo, version) == 12);
static_assert(offsetof(ExceptionDialogInfo, charSet) == 20);
static_assert(offsetof(ExceptionDialogInfo, platform) == 28);
static_assert(offsetof(ExceptionDialogInfo, description) == 36);
static_assert(offsetof(ExceptionDialogInfo, dumpFileName) == 44);
static_assert(offsetof(ExceptionDialogInfo, contact) == 52);

extern "C" typedef int (*ShowExceptionDialogExFunction)(ExceptionDialogInfo* info);

// Finds and loads the dialog library, calls its function on the calling
// thread with the record of `code` and `dumpFileName` (null: ""), and frees
// it. The function's result is not used.
ZELTOTOOLS_EXPORT void ShowExceptionDialog(unsigned code, const wchar_t* dumpFileName);

}  // namespace ZeltoCommon

#endif  // ZELTOTOOLS_EXCEPTIONDIALOG_H_
