// Keeping the dump folder within its bound (kKeptDumpFiles, kKeptDumpBytes
// in crashdump.h): a fault that a peer can cause again and again, each one
// a dump, must not fill the disk.
#ifndef ZELTOTOOLS_SRC_DUMPFOLDER_H_
#define ZELTOTOOLS_SRC_DUMPFOLDER_H_

#include <cstdint>

#include "zeltotools/crashdump.h"

namespace ZeltoCommon {

// What a new dump is expected to take at most (a medium dump of a process
// with many mappings).
inline constexpr std::uint64_t kDumpRoom = 1ull << 20;

// Before a dump is written into the directory open as `directory`: removes
// its oldest dump files (regular files of the effective user whose names
// end in ".dmp", oldest by modification time) until fewer than
// kKeptDumpFiles remain and they take at most kKeptDumpBytes less kDumpRoom.
// Other files, links and other users' files are neither counted nor
// touched. Async-signal-safe: stack buffers only, no allocation, no locks.
void MakeRoomForDump(int directory);

}  // namespace ZeltoCommon

#endif  // ZELTOTOOLS_SRC_DUMPFOLDER_H_
