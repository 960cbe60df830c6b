// The dump settings word: whether and how a fault is dumped, and what
// follows the dump. Recomputed each time it is needed, so a change of the
// environment or the settings file applies to the next fault.
//
// Bits 0-27 (kDumpKindMask): 0 no dump, 1 small dump, 2 medium dump; any
// other value names a dump file but writes none. Bit 28: show the exception
// dialog (cleared from the file's value unless the application allows the
// dialog). Bit 29: do not translate faults, request a debugger break
// instead. Bit 30: end the process with exit code 1 after a dump was
// written. Any of bits 28-31: the exception dialog may be shown.
//
// Where the word comes from, first hit wins:
//   1. "VAVOROVEQUICK" set in the environment (any value): 0x20000000 when
//      "VAVOROVE_OPEN_VISUAL_STUDIO" is set too, else 0x40000001.
//   2. The line "GenerateDumpFiles=<number>" of the settings file, decimal
//      or "0x" and hex digits, at most 32 bits (the last such line counts).
//      The file is the one "FAULTSNAP_SETTINGS" names, else "faultsnap.conf"
//      in the program's directory. Lines are "key=value", blanks around
//      both ignored; lines starting with '#' and lines longer than 1023
//      bytes are skipped.
//   3. A missing file, a missing line or a value that is no 32-bit number:
//      1 (0x10000001 when the application allows the dialog).
#ifndef ZELTOTOOLS_DUMPSETTINGS_H_
#define ZELTOTOOLS_DUMPSETTINGS_H_

#include <cstdint>
#include <string>

#include "zeltotools/export.h"

namespace ZeltoCommon {

inline constexpr std::uint32_t kDumpKindMask = 0x0FFFFFFF;
inline constexpr std::uint32_t kSmallDump = 1;
inline constexpr std::uint32_t kMediumDump = 2;
inline constexpr std::uint32_t kShowDialogBit = 0x10000000;
inline constexpr std::uint32_t kDebuggerBreakBit = 0x20000000;
inline constexpr std::uint32_t kExitAfterDumpBit = 0x40000000;
inline constexpr std::uint32_t kDialogBits = 0xF0000000;

// The settings word. Async-signal-safe (no allocation, no locks).
ZELTOTOOLS_EXPORT std::uint32_t GetDumpSettings();

// The "Contact=<text>" line of the settings file, shown by the exception
// dialog; empty when there is none. Not for signal handlers.
ZELTOTOOLS_EXPORT std::wstring GetDialogContact();

}  // namespace ZeltoCommon

#endif  // ZELTOTOOLS_DUMPSETTINGS_H_
