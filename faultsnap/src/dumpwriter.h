// Writes one crash dump file in the text format described in crashdump.h:
// the stand-in for the system dump writer. Async-signal-safe: stack buffers
// only, no allocation, no locks, no logging.
#ifndef ZELTOTOOLS_SRC_DUMPWRITER_H_
#define ZELTOTOOLS_SRC_DUMPWRITER_H_

#include "zeltotools/zeltoexception.h"

namespace ZeltoCommon {

enum class DumpKind { Small, Medium };

// Writes the dump of the calling process to `path`, a full path: through a
// descriptor of its directory, which must be no symbolic link and belong to
// the effective user; an existing file of the name is removed and a new
// one made (0600, links never followed). The fault record is written when
// pointers is not null. In the dump folder (inDumpFolder), the oldest dumps
// are removed first to keep it within its bound (dumpfolder.h). True when
// the whole dump was written.
bool WriteDumpFile(const char* path, DumpKind kind, const ExceptionPointers* pointers,
                   bool inDumpFolder = false);

}  // namespace ZeltoCommon

#endif  // ZELTOTOOLS_SRC_DUMPWRITER_H_
