// The service in a process of its own, for the tests that kill or stop it:
// runs the service configured by <directory>/KOBConfig.xml, writes "port "
// and its port and a line end to its standard output, and shuts the service
// down when its standard input ends. A second argument sets the service's
// invocation time-out in milliseconds, and with it how long the stop waits
// for the commits under way.
//
// It ends as the program does: when commit threads still run after the
// stop, through EndKOBProcess with 0; otherwise by returning 0, so that a
// sanitizer's checks at exit still run.
//
// Usage: kobservice_commitserver <directory with a trailing '/'> [<ms>]
#include <unistd.h>

#include <cstdio>
#include <string>

#include "common/userlocale.h"
#include "libkobservice/processend.h"
#include "root/kobservice.h"
#include "root/servicetimings.h"

int main(int argc, char** argv) {
  Common::SetUserLocale();
  if (argc != 2 && argc != 3) return 2;
  if (argc == 3) Timings().invocationTimeout = std::stoi(argv[2]);
  const std::string dir = argv[1];
  const std::wstring wide(dir.begin(), dir.end());
  KOBService service(wide.c_str(), wide.c_str(), false);
  if (!service.initInstance(nullptr)) return 1;
  std::printf("port %d\n", service.ListenPort());
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  service.exitInstance();
  if (RunningCommitThreads() > 0) EndKOBProcess(0);
  return 0;
}
