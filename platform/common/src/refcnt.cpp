// Key function of Common::IRefCnt, so its RTTI and vtable live in libcommon.
#include "common/refcnt.h"

namespace Common {

IRefCnt::~IRefCnt() = default;

}  // namespace Common
