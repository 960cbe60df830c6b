// Crash dump files: their names, their directory and the two kinds of dump.
//
// Name: "ErrorReports/<application>_x64_uni_<version>_<YYYYMMDD>_<HHMMSS>_<n>.dmp"
// below the current working directory, with the UTC time of the fault and a
// process-wide dump number that is raised before each name is made (the
// first name carries 1).
//
// A dump is a text file that tells where and how the process failed and
// holds no memory contents of the process (no heap, no stack):
//   FAULTSNAP DUMP 1
//   kind: small | medium
//   application: ... / version: ... / time: <UTC, ISO 8601> / thread: <id> <name>
//   with a fault record: code: 0x..., signal: SIG..., si_code: n,
//     address: 0x..., and the "registers:" section
//   "backtrace:" (return addresses) and "maps:" (/proc/self/maps)
//   medium dumps add "threads:" (id and name of each) and "status:"
//   (/proc/self/status)
//   end of dump
// Directories are made 0700 and files 0600. A dump is written through a
// descriptor of its directory: a directory that is a symbolic link or that
// belongs to another user is not used, and an existing file of the name is
// replaced by a new one, never written through (a link is never followed).
// Only one dump is written at a time in the process: a fault while a dump is
// being written gets none.
// The folder keeps the newest dumps only: before WriteCrashDump writes one,
// the oldest ".dmp" files of the user in "ErrorReports" go until fewer than
// kKeptDumpFiles remain, taking at most kKeptDumpBytes less a mebibyte for
// the new one. Other files there are left alone.
#ifndef ZELTOTOOLS_CRASHDUMP_H_
#define ZELTOTOOLS_CRASHDUMP_H_

#include <cstdint>
#include <string>

#include "zeltotools/export.h"
#include "zeltotools/zeltoexception.h"

namespace ZeltoCommon {

inline constexpr unsigned kKeptDumpFiles = 100;
inline constexpr std::uint64_t kKeptDumpBytes = 64ull << 20;

// Writes a dump as the settings word asks and logs the INFO line of its
// kind. True when a dump file was written; fileName receives the full path of
// the named file (left alone when no name was made). Throws the
// std::runtime_error of ComputeFullFilenameCreatePath.
ZELTOTOOLS_EXPORT bool WriteCrashDump(const ExceptionPointers* pointers, std::wstring& fileName);

// Makes fileName absolute against the current working directory and
// creates its missing directories (0700). Throws std::runtime_error
// "ComputeFullFilenameCreatePath: Buffer size too small" when the full path
// does not fit PATH_MAX, and "ComputeFullFilenameCreatePath: Error while
// determining the full path name of the dumpfile" when the working directory
// cannot be found. A directory that cannot be created is not reported here.
ZELTOTOOLS_EXPORT std::wstring ComputeFullFilenameCreatePath(const wchar_t* fileName);

// The two kinds of dump: each logs INFO "Creating a minidump at '<file>'"
// (small) or "Creating a medium dump at '<file>'" (medium), then writes the
// dump to fileName, a full path. The fault record (code, signal, registers)
// is written only when pointers is not null. True when the dump was written.
class ZELTOTOOLS_EXPORT MiniDump {
 public:
  static bool Create(const wchar_t* fileName, const ExceptionPointers* pointers);
};

class ZELTOTOOLS_EXPORT MidiDump {
 public:
  static bool Create(const wchar_t* fileName, const ExceptionPointers* pointers);
};

}  // namespace ZeltoCommon

#endif  // ZELTOTOOLS_CRASHDUMP_H_
