// The process-wide change-set counter.
#include "category/changesetcounter.h"

#include <atomic>

namespace {
std::atomic<int> counter{0};
}  // namespace

int NextChangeSetNumber() { return counter.fetch_add(1); }
