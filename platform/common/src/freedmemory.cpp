// Common::ReturnFreedMemory over glibc's malloc_trim.
#include "common/freedmemory.h"

#include <malloc.h>

namespace Common {

void ReturnFreedMemory() noexcept { ::malloc_trim(0); }

}  // namespace Common
