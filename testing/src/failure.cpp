// Reporting a fault from kit code that cannot throw (see failure.h).
#include "testing/failure.h"

#include <atomic>
#include <cstdio>

namespace kobtest {
namespace {

std::atomic<FailureRecorder> installed{nullptr};

}  // namespace

void setFailureRecorder(FailureRecorder recorder) { installed.store(recorder); }

void reportFailure(const std::string& message) {
  std::fprintf(stderr, "kobtest: %s\n", message.c_str());
  std::fflush(stderr);
  if (FailureRecorder recorder = installed.load()) recorder(message);
}

}  // namespace kobtest
