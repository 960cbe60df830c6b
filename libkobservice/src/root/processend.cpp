// The end of a process that ran the service (libkobservice/processend.h).
#include "libkobservice/processend.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>

#include <log4cxx/logmanager.h>

#include "category/committhreads.h"

int RunningCommitThreads() { return committhreads::Running(); }

void EndKOBProcess(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  log4cxx::LogManager::shutdown();
  ::_exit(status);
}
