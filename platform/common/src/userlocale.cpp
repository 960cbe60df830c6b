// Start-up locale selection shared by programs and tests.
#include "common/userlocale.h"

#include <clocale>
#include <cstring>

namespace Common {

void SetUserLocale() {
  const char* name = std::setlocale(LC_ALL, "");
  if (name == nullptr || std::strcmp(name, "C") == 0 || std::strcmp(name, "POSIX") == 0) {
    std::setlocale(LC_ALL, "C.UTF-8");
  }
}

}  // namespace Common
