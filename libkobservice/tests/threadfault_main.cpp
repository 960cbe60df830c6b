// A program with crash reporting that uses up the stack of one of the
// service's own threads, for the tests of what such a fault leaves:
//
//   kobservice_threadfault commit-thread     on a commit thread
//   kobservice_threadfault retrieval-pool    on a worker of the retrieval pool
//
// The fault ends the process; "survived" on standard output says it did not
// (and a commit thread still running then is not met by static destruction).
// No core file is written.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "category/committhreads.h"
#include "common/userlocale.h"
#include "faultsnap/faultsnap.h"
#include "libkobservice/processend.h"
#include "support/threadpool.h"
#include "testing/stackoverflow.h"

int main(int argc, char** argv) {
  IncludeMiniDump();
  Common::SetUserLocale();
  const rlimit noCore = {0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
  const std::string where = argc > 1 ? argv[1] : "";
  if (where == "commit-thread") {
    committhreads::Start([] { kobtest::UseUpTheStack(); });
    committhreads::AwaitNone(std::chrono::minutes(1));
  } else if (where == "retrieval-pool") {
    RetrievalPool pool(2);
    int owner = 0;
    pool.enqueue({&owner, 0}, [] { return kobtest::UseUpTheStack(); });
    pool.TakeCompleted(&owner);
  } else {
    std::fprintf(stderr, "usage: %s commit-thread|retrieval-pool\n", argv[0]);
    return 2;
  }
  std::puts("survived");
  if (RunningCommitThreads() > 0) EndKOBProcess(0);
  return 0;
}
