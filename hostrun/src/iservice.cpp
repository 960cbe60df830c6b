// Key function of hostrun::IServiceControl, so its type information exists
// once, in the library that implements it.
#include "hostrun/iservice.h"

namespace hostrun {

IServiceControl::~IServiceControl() = default;

}  // namespace hostrun
