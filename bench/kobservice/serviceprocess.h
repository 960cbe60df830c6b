// Benchmark support: the service in a process of its own. The benchmark
// program runs itself again with "--serve <directory>" (ServeFromDirectory
// in that process), the parent reads the port from its output and ends it by
// closing its input.
#ifndef BENCH_KOBSERVICE_SERVICEPROCESS_H_
#define BENCH_KOBSERVICE_SERVICEPROCESS_H_

#include <sys/types.h>

#include <string>

// In the child: runs the service configured by <directory>/KOBConfig.xml,
// writes "port " and its port, and shuts it down when its input ends; the
// exit code.
int ServeFromDirectory(const char* directory);

class ServiceProcess {
 public:
  // Starts this program with "--serve" on a new directory whose
  // "KOBConfig.xml" holds `keys` and ListenPort 0; ends the program when the
  // service does not start.
  explicit ServiceProcess(const std::string& keys);
  // Closes the input, waits for the process, removes the directory.
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  int Port() const { return port_; }
  std::string Pid() const { return std::to_string(pid_); }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int input_ = -1;
  int port_ = 0;
};

#endif  // BENCH_KOBSERVICE_SERVICEPROCESS_H_
