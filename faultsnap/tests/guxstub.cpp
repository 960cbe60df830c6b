// A stand-in for the exception dialog library, libgux_uni_x64.so: instead of
// showing a dialog it writes the record it was given to standard output,
// between "dialog begin" and "dialog end", one field a line.
#include <cstdio>

#include "zeltotools/exceptiondialog.h"

extern "C" __attribute__((visibility("default"))) int ShowExceptionDialogEx(
    ZeltoCommon::ExceptionDialogInfo* info) {
  std::printf("dialog begin\nreserved=%d\n", info->reserved);
  const struct {
    const char* name;
    const wchar_t* text;
  } fields[] = {
      {"applicationName", info->applicationName},
      {"version", info->version},
      {"charSet", info->charSet},
      {"platform", info->platform},
      {"description", info->description},
      {"dumpFileName", info->dumpFileName},
      {"contact", info->contact},
  };
  for (const auto& field : fields) std::printf("%s=%ls\n", field.name, field.text);
  std::printf("dialog end\n");
  std::fflush(stdout);
  return 1;
}
