// Starting slave children: the time from createProcess until it returns
// with the child registered, and of close until the child has unregistered,
// next to two floors measured in the same run with the same program (the
// test slave): a bare fork and execve, timed until the program writes one
// byte to a pipe first thing in main, and the detached start alone
// (Common::SpawnDetached until execve has happened). Prints the median,
// the 10th and 90th percentile of each and the start against the floor.
//
//   childprocess_bench [rounds, default 40]
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "common/envmap.h"
#include "common/smartptr.h"
#include "processes.h"
#include "testing/logsetup.h"
#include "zuvi/config.h"
#include "zuvi/core.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Figures {
  double p10, median, p90;
};

Figures figures(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) { return samples[static_cast<std::size_t>(q * (samples.size() - 1))]; };
  return {at(0.1), at(0.5), at(0.9)};
}

void print(const char* what, const Figures& f) {
  std::printf("%-44s median %8.0f us   p10 %8.0f us   p90 %8.0f us\n", what, f.median, f.p10,
              f.p90);
}

// fork + execve of the slave in its floor mode, until its byte arrives.
double floorOnce() {
  int fds[2];
  if (::pipe2(fds, 0) != 0) std::exit(1);
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  const std::string fd = std::to_string(fds[1]);
  const char* argv[] = {ZUVI_TEST_SLAVE, "--floor", fd.c_str(), nullptr};
  const Clock::time_point start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execve(ZUVI_TEST_SLAVE, const_cast<char* const*>(argv), environ);
    ::_exit(127);
  }
  ::close(fds[1]);
  char byte;
  const bool arrived = ::read(fds[0], &byte, 1) == 1;
  const double elapsed = micros(Clock::now() - start);
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  if (!arrived) std::exit(1);
  return elapsed;
}

// The detached start of the slave in its floor mode (descriptor 1 is
// /dev/null in the child), until execve has happened.
double spawnOnce() {
  Common::CStringArray argv({ZUVI_TEST_SLAVE, "--floor", "1"});
  Common::CStringArray envp(Common::EnvMap::FromCurrentEnvironment().asEnvVarVector());
  const Clock::time_point start = Clock::now();
  if (Common::SpawnDetached(ZUVI_TEST_SLAVE, argv, envp) != 0) std::exit(1);
  return micros(Clock::now() - start);
}

}  // namespace

int main(int argc, char** argv) {
  kobtest::setUpTestProcess();
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;

  Common::SmartPtr<ZUVI::IConfig> config(ZUVI::ICore::standardConfig());
  config->setDispatcherThreads(4);
  Common::SmartPtr<ZUVI::ICore> core(ZUVI::ICore::createInstance(nullptr, config.get()));
  // No recorder (port 0); a heartbeat poll delay far beyond a round.
  Common::SmartPtr<childtest::StartInfo> start(
      new childtest::StartInfo({ZUVI_TEST_SLAVE, "0", "run", "60000"}, true));

  std::vector<double> floor, spawn, created, closed;
  for (int round = -3; round < rounds; ++round) {  // three rounds to warm up
    const double f = floorOnce();
    const double s = spawnOnce();
    Clock::time_point before = Clock::now();
    Common::SmartPtr<ZUVI::IChildProcess> child(
        core->getChildProcessFactory()->createProcess(start.get()));
    const double c = micros(Clock::now() - before);
    before = Clock::now();
    child->close();
    const double d = micros(Clock::now() - before);
    if (round < 0) continue;
    floor.push_back(f);
    spawn.push_back(s);
    created.push_back(c);
    closed.push_back(d);
  }
  core->shutdown(false);

  std::printf("%d rounds\n", rounds);
  const Figures f = figures(floor);
  const Figures c = figures(created);
  print("floor: fork + execve until main's byte", f);
  print("SpawnDetached until execve", figures(spawn));
  print("createProcess until registered", c);
  print("close until unregistered", figures(closed));
  std::printf("createProcess / floor (medians): %.2f\n", c.median / f.median);
  return 0;
}
