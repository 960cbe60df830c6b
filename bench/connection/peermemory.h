// The resident memory of a peer process, read from /proc, once or sampled
// while a case runs: what the memory benchmarks of this folder share.
#ifndef BENCH_CONNECTION_PEERMEMORY_H_
#define BENCH_CONNECTION_PEERMEMORY_H_

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace bench {

// The resident memory of process `pid` in MiB.
inline double residentMiB(pid_t pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return double(resident) * double(::sysconf(_SC_PAGESIZE)) / double(1 << 20);
}

// The highest resident memory of process `pid` since it began (VmHWM of
// /proc/PID/status: the kernel's own mark, which no sampling misses) in MB
// (10^6 bytes); 0 when it cannot be read.
inline double highWaterMB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) * 1024.0 / 1e6;
  }
  return 0;
}

// Samples the resident memory of process `pid` every five milliseconds
// until peak() or its end; keeps the highest.
class MemoryWatch {
 public:
  explicit MemoryWatch(pid_t pid) : pid(pid), highest(residentMiB(pid)) {
    thread = std::thread([this] {
      while (!stopping) {
        highest = std::max(highest.load(), residentMiB(this->pid));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  MemoryWatch(const MemoryWatch&) = delete;
  MemoryWatch& operator=(const MemoryWatch&) = delete;
  ~MemoryWatch() { peak(); }
  // The highest so far, while it goes on.
  double sofar() const { return highest; }
  // Stops sampling; the highest.
  double peak() {
    stopping = true;
    if (thread.joinable()) thread.join();
    return highest;
  }

 private:
  pid_t pid;
  std::atomic<bool> stopping{false};
  std::atomic<double> highest;
  std::thread thread;
};

}  // namespace bench

#endif  // BENCH_CONNECTION_PEERMEMORY_H_
