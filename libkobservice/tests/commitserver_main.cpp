// The service in a process of its own, for the tests that kill it: runs the
// service configured by <directory>/KOBConfig.xml, writes "port " and its
// port and a line end to its standard output, and shuts the service down
// when its standard input ends.
//
// Usage: kobservice_commitserver <directory with a trailing '/'>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "common/userlocale.h"
#include "root/kobservice.h"

int main(int argc, char** argv) {
  Common::SetUserLocale();
  if (argc != 2) return 2;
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
  return 0;
}
