// The program's directory, where it finds "KOBServiceLogConfig.cfg" and
// "KOBConfig.xml".
#ifndef KOBSERVICE_SRC_PROGRAMDIRECTORY_H_
#define KOBSERVICE_SRC_PROGRAMDIRECTORY_H_

#include <string>

// The directory part of the program's path as started: every '\' turned into
// '/', everything up to and including the last '/'; empty when there is
// none (the files are then looked up in the current directory).
std::string ProgramDirectory(const char* programPath);

// UTF-8 text as wide text; a byte sequence that is no UTF-8 becomes U+FFFD.
std::wstring WidenLeniently(const std::string& text);

#endif  // KOBSERVICE_SRC_PROGRAMDIRECTORY_H_
