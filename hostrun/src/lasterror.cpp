// formatLastError: the text of a failed system call (see hostrun/lasterror.h).
#include "hostrun/lasterror.h"

#include <cerrno>
#include <cstring>

#include "text.h"

namespace hostrun {

std::wstring formatLastError(const wchar_t* api) {
  const int error = errno;
  char buffer[256];
  // The GNU form: returns the text, which need not be in buffer.
  const char* message = strerror_r(error, buffer, sizeof buffer);
  std::wstring text = api != nullptr ? api : L"";
  text += L" failed with error ";
  text += std::to_wstring(error);
  text += L": ";
  text += widen(message);
  return text;
}

}  // namespace hostrun
