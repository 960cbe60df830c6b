// Benchmark support: the resident memory of a process (this one, or a child
// by its pid) from /proc, and resetting its peak.
#ifndef BENCH_KOBDB_PEAKMEMORY_H_
#define BENCH_KOBDB_PEAKMEMORY_H_

#include <cstdlib>
#include <fstream>
#include <string>

// A figure of /proc/<process>/status in kB: "VmHWM:" (peak resident memory
// since the last reset) or "VmRSS:"; -1 when it cannot be read.
inline long StatusKb(const std::string& key, const std::string& process = "self") {
  std::ifstream status("/proc/" + process + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  return -1;
}

// Sets the peak of /proc/<process>/status back to the current figure.
inline void ResetPeak(const std::string& process = "self") {
  std::ofstream("/proc/" + process + "/clear_refs") << "5";
}

#endif  // BENCH_KOBDB_PEAKMEMORY_H_
