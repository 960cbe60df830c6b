// Ties the benchmark's second peer to faultsnap, as the service program does.
#include "faultsnap/faultsnap.h"

namespace {

const int linked = IncludeMiniDump();

}  // namespace
