// Two-way calls with an int argument through the in-memory connection that
// joins two cores (packet factory, packet handler, dispatcher pool, direct
// dispatch, completion handler; no encoding, no sockets): calls per second
// and median latency with one caller and with sixteen callers sharing the
// connection, with the CPU time and context switches of the process per
// call (getrusage). The serving core runs sixteen dispatcher threads.
//
//   core_bench [seconds per run, default 2]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

#include <sys/resource.h>

#include "calculatorimpl.h"
#include "memorynetwork.h"
#include "testing/logsetup.h"
#include "zuvicoretest/calculator.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
  double callsPerSecond;
  double medianMicros;
  double cpuMicrosPerCall;
  double switchesPerCall;
};

// CPU time (µs) and context switches of this process so far.
std::pair<double, double> usage() {
  rusage self{};
  ::getrusage(RUSAGE_SELF, &self);
  return {(self.ru_utime.tv_sec + self.ru_stime.tv_sec) * 1e6 + self.ru_utime.tv_usec +
              self.ru_stime.tv_usec,
          static_cast<double>(self.ru_nvcsw + self.ru_nivcsw)};
}

Figures run(zuvicoretest::ICalculator* calculator, int callers, double seconds) {
  std::vector<std::vector<float>> latencies(callers);
  std::atomic<bool> stop{false};
  std::atomic<long> calls{0};
  std::vector<std::thread> threads;
  const auto used = usage();
  const Clock::time_point start = Clock::now();
  for (int c = 0; c < callers; ++c) {
    threads.emplace_back([&, c] {
      std::vector<float>& mine = latencies[c];
      mine.reserve(1 << 20);
      for (int i = 0; !stop.load(std::memory_order_relaxed); ++i) {
        const Clock::time_point before = Clock::now();
        if (calculator->add(i, 1) != i + 1) std::abort();
        mine.push_back(std::chrono::duration<float, std::micro>(Clock::now() - before).count());
      }
      calls += static_cast<long>(mine.size());
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (std::thread& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const auto usedAfter = usage();
  const double done = calls > 0 ? static_cast<double>(calls) : 1.0;
  std::vector<float> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::nth_element(all.begin(), all.begin() + all.size() / 2, all.end());
  return {static_cast<double>(calls) / elapsed, all.empty() ? 0.0 : all[all.size() / 2],
          (usedAfter.first - used.first) / done, (usedAfter.second - used.second) / done};
}

}  // namespace

int main(int argc, char** argv) {
  kobtest::setUpTestProcess();
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;

  Common::SmartPtr<ZUVI::Core> client = zuvicoretest::makeCore(zuvicoretest::testConfig(3).get());
  Common::SmartPtr<ZUVI::Core> server = zuvicoretest::makeCore(zuvicoretest::testConfig(16).get());
  auto ends = zuvicoretest::MemoryConnection::join(client.get(), server.get());
  Common::SmartPtr<zuvicoretest::CalculatorImpl> served(new zuvicoretest::CalculatorImpl());
  server->activate(served.get(), __FILE__, __LINE__);
  Common::SmartPtr<ZUVI::IRemoteObject> remote(
      client->createRemoteObject(ends.first.get(), served->getId()));
  Common::SmartPtr<zuvicoretest::ICalculator> calculator(
      zuvicoretest::CalculatorStub::create(remote.get()));

  run(calculator.get(), 1, 0.2);  // warm-up
  std::printf("two-way call add(int, int) through the in-memory connection, %.1f s per run\n",
              seconds);
  for (int callers : {1, 16}) {
    const Figures f = run(calculator.get(), callers, seconds);
    std::printf(
        "%2d caller%s: %10.0f calls/s, median latency %8.1f us, %7.1f us CPU and %5.2f "
        "context switches per call\n",
        callers, callers == 1 ? " " : "s", f.callsPerSecond, f.medianMicros, f.cpuMicrosPerCall,
        f.switchesPerCall);
  }

  ends.first->close();
  ends.second->close();
  server->shutdown(false);
  client->shutdown(false);
  return 0;
}
