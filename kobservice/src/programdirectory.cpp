// The program directory and its wide form.
#include "programdirectory.h"

#include "common/unicode.h"

std::string ProgramDirectory(const char* programPath) {
  std::string path = programPath ? programPath : "";
  // Backslashes count as separators too, so "D:\Apps\Svc\KOBService.exe" gives "D:/Apps/Svc/".
  for (char& c : path)
    if (c == '\\') c = '/';
  const std::string::size_type slash = path.rfind('/');
  // Keeping slash + 1 retains the trailing '/', so "/KOBService" gives "/" and "KOBService" gives
  // an empty string.
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::wstring WidenLeniently(const std::string& text) { return Common::Unicode::fromUtf8(text); }
