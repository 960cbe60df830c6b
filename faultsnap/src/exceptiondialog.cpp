// Finding the exception dialog library and calling it (see
// exceptiondialog.h).
#include "zeltotools/exceptiondialog.h"

#include <sys/stat.h>

#include <string>

#include "programdirectory.h"
#include "zeltotools/applicationinfo.h"
#include "zeltotools/dumpsettings.h"
#include "zeltotools/dynamiclib.h"
#include "zeltotools/zeltoexception.h"

namespace ZeltoCommon {

namespace {

// The dialog library beside the program, when it is a file that neither its
// group nor others may change; "" otherwise.
std::string DialogLibraryPath() {
  const std::string directory = ProgramDirectory();
  if (directory.empty()) return std::string();
  const std::string path = directory + (directory == "/" ? "" : "/") + kExceptionDialogLibrary;
  struct stat about = {};
  if (::stat(path.c_str(), &about) != 0 || !S_ISREG(about.st_mode) ||
      (about.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::string();
  }
  return path;
}

}  // namespace

void ShowExceptionDialog(unsigned code, const wchar_t* dumpFileName) {
  const std::string path = DialogLibraryPath();
  if (path.empty()) return;
  const DynamicLib library(path.c_str());
  auto show = reinterpret_cast<ShowExceptionDialogExFunction>(
      library.GetProcAddress(kExceptionDialogFunction));
  if (show == nullptr) return;
  const std::wstring contact = GetDialogContact();
  ExceptionDialogInfo info = {};
  info.reserved = 0;
  info.applicationName = GetApplicationName();
  info.version = GetApplicationVersionText();
  info.charSet = L"uni";
  info.platform = L"x64";
  info.description = GetExceptionDescriptionW(code);
  info.dumpFileName = dumpFileName != nullptr ? dumpFileName : L"";
  info.contact = contact.c_str();
  show(&info);
}

}  // namespace ZeltoCommon
