// The three process-wide facts about the application that crash reporting
// serves: its name (dump file names, the dialog's record), whether it may
// show the exception dialog, and its version information.
//
// They are set once, when faultsnap is loaded and before any thread of the
// program runs its own code, and read without a lock afterwards.
#ifndef ZELTOTOOLS_APPLICATIONINFO_H_
#define ZELTOTOOLS_APPLICATIONINFO_H_

#include <cstddef>

#include "zeltotools/export.h"
#include "zeltotools/versioninfo.h"

namespace ZeltoCommon {

// The name buffer's size in wide characters; longer names are cut to one
// fewer.
inline constexpr std::size_t kApplicationNameCapacity = 128;

// Copies the name (null: empty) and stores the flag and the pointer; the
// version information is not owned and must live as long as the process.
ZELTOTOOLS_EXPORT void SetApplicationInfo(const wchar_t* applicationName, bool dialogAllowed,
                                          zeltotools::IVersionInfo* versionInfo);

// Empty until set.
ZELTOTOOLS_EXPORT const wchar_t* GetApplicationName();
// False until set.
ZELTOTOOLS_EXPORT bool IsDialogAllowed();
// The version information's GetVersionTextW; empty while none is set.
ZELTOTOOLS_EXPORT const wchar_t* GetApplicationVersionText();

}  // namespace ZeltoCommon

#endif  // ZELTOTOOLS_APPLICATIONINFO_H_
