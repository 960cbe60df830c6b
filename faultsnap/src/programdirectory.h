// The directory of the running program's executable, where the settings file
// and the exception dialog library are looked for.
#ifndef ZELTOTOOLS_SRC_PROGRAMDIRECTORY_H_
#define ZELTOTOOLS_SRC_PROGRAMDIRECTORY_H_

namespace ZeltoCommon {

// The absolute directory without a trailing '/' (just "/" for the root);
// "" when the system does not tell. Found on the first call, which faultsnap
// makes when it is loaded; later calls only read it, so they are
// async-signal-safe.
const char* ProgramDirectory();

}  // namespace ZeltoCommon

#endif  // ZELTOTOOLS_SRC_PROGRAMDIRECTORY_H_
