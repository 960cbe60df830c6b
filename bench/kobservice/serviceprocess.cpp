// Benchmark support: see serviceprocess.h.
#include "serviceprocess.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "benchcheck.h"
#include "root/kobservice.h"

extern char** environ;

int ServeFromDirectory(const char* directory) {
  const std::string dir = std::string(directory) + "/";
  const std::wstring wide(dir.begin(), dir.end());
  KOBService service(wide.c_str(), wide.c_str(), false);
  // If initialisation fails, the child exits with 1 before printing a "port" line, so the parent
  // reads to the end of the pipe with its port still 0 and stops with "the service did not start".
  if (!service.initInstance(nullptr)) return 1;
  std::printf("port %d\n", service.ListenPort());
  // Standard output is a pipe here and so fully buffered; without the flush the port line could
  // stay in the buffer while the parent blocks waiting for it.
  std::fflush(stdout);
  ::dup2(2, 1);  // the reader goes away after the port
  char c;
  // Blocks until the parent closes its end of the input pipe (read returns 0) or the read fails;
  // any bytes that arrive are ignored.
  while (::read(0, &c, 1) > 0) {
  }
  service.exitInstance();
  return 0;
}

ServiceProcess::ServiceProcess(const std::string& keys) {
  char pattern[] = "/tmp/kobservice-bench.XXXXXX";
  dir_ = mkdtemp(pattern);
  std::ofstream(dir_ + "/KOBConfig.xml")
      << "<KOBConfig>" << keys << "<ListenPort>0</ListenPort></KOBConfig>";
  int in[2], out[2];
  // Close-on-exec keeps every pipe end out of the child except the two that adddup2 copies onto 0
  // and 1, so once the parent closes in[1] no other writer is left and the child sees the end of
  // its input.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) Die("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // The child is this same binary, found through the Linux /proc link and started with "--serve"
  // so that main hands it to ServeFromDirectory.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::vector<char*> argv{const_cast<char*>(self.c_str()), const_cast<char*>("--serve"),
                          const_cast<char*>(dir_.c_str()), nullptr};
  if (::posix_spawn(&pid_, self.c_str(), &actions, nullptr, argv.data(), environ) != 0)
    Die("cannot start the service");
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // With the child's ends closed here, the read below ends when the child exits without writing a
  // port, instead of waiting on a writer the parent still holds.
  input_ = in[1];
  // Its log lines may come first.
  std::string line;
  char c;
  // Reads one byte at a time and stops at the first "port " line, so log lines printed before it
  // are skipped; for "port 41234", port_ becomes 41234.
  while (port_ == 0 && ::read(out[0], &c, 1) == 1) {
    if (c != '\n') {
      line += c;
      continue;
    }
    if (line.rfind("port ", 0) == 0) port_ = std::atoi(line.c_str() + 5);
    line.clear();
  }
  ::close(out[0]);
  if (port_ <= 0) Die("the service did not start");
}

// Closing the input ends the child's read loop so it calls exitInstance; waitpid comes before
// removal so the directory is no longer in use when it is deleted.
ServiceProcess::~ServiceProcess() {
  ::close(input_);
  ::waitpid(pid_, nullptr, 0);
  std::filesystem::remove_all(dir_);
}
