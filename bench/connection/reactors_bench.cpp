// What the serving process spends on calls as callers grow, and what an
// idle connection costs it: the peer process (zuvi_connection_peer, 16
// dispatcher threads) serves Payload::echo of 64 bytes in the binary
// encoding to 1, 16 and 64 callers, each with a core and connection of its
// own; the rounds interleave the caller counts. For each it prints calls
// per second and, per call, the peer's CPU time and the context switches of
// its threads (warm-up calls included, counted as fifty per caller). Then
// it opens idle connections to the peer (a raw client that completes the
// handshake and sends nothing more) and prints the peer's resident memory
// and thread count before and after, per connection.
//
//   reactors_bench [seconds per run, default 2] [rounds, default 3]
//                  [idle connections, default 1000] [peer program]
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/smartptr.h"
#include "handshaketexts.h"
#include "testing/logsetup.h"
#include "testing/peerprocess.h"
#include "testing/rawsocket.h"
#include "twowaycalls.h"
#include "zuvi/config.h"
#include "zuvi/core.h"
#include "zuvi/remoteobject.h"
#include "zuviconntest/payload.h"

namespace {

// CPU seconds (user and system) of every thread of `pid`, dead ones too.
double cpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command name, which ends at the last ')'.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

// A "Name:\tvalue" line of a status file, as a number (0 when missing).
long statusValue(const std::string& path, const std::string& name) {
  std::ifstream status(path);
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, name.size() + 1, name + ":") == 0)
      return std::atol(line.c_str() + name.size() + 1);
  }
  return 0;
}

// Voluntary and involuntary context switches of the threads `pid` runs now.
long switches(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  long total = 0;
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return 0;
  while (struct dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string status = tasks + "/" + entry->d_name + "/status";
    total += statusValue(status, "voluntary_ctxt_switches") +
             statusValue(status, "nonvoluntary_ctxt_switches");
  }
  ::closedir(dir);
  return total;
}

struct Cell {
  double perSecond = 0;
  double cpuMicros = 0;
  double switchesPerCall = 0;
};

Cell echo(const kobtest::PeerProcess& peer, int payloadId, int callers, double seconds) {
  std::vector<Common::SmartPtr<ZUVI::ICore>> cores;
  std::vector<std::function<void()>> calls;
  for (int i = 0; i < callers; ++i) {
    Common::SmartPtr<ZUVI::IConfig> config(ZUVI::ICore::standardConfig());
    config->setJSONAllowed(false);
    Common::SmartPtr<ZUVI::ICore> core(ZUVI::ICore::createInstance(nullptr, config.get()));
    cores.push_back(core);
    Common::SmartPtr<ZUVI::IRemoteObject> remote(
        core->uri2object((peer.uri() + "?" + std::to_string(payloadId)).c_str(), nullptr));
    Common::SmartPtr<zuviconntest::IPayload> payload(
        zuviconntest::PayloadStub::create(remote.get()));
    auto data = std::make_shared<std::vector<std::uint8_t>>(64, 0x5a);
    calls.push_back([payload, data] {
      if (payload->echo(*data).size() != data->size()) std::abort();
    });
    calls.back()();  // the connection is open before the peer is measured
  }
  const double cpuBefore = cpuSeconds(peer.pid());
  const long switchesBefore = switches(peer.pid());
  bench::Figures f = bench::measure(callers, seconds, [&](int i) { return calls[i]; });
  const double cpu = cpuSeconds(peer.pid()) - cpuBefore;
  const long switched = switches(peer.pid()) - switchesBefore;
  for (auto& core : cores) core->shutdown(false);
  const double count = f.perSecond * seconds + 50.0 * callers;
  return Cell{f.perSecond, cpu * 1e6 / count, double(switched) / count};
}

}  // namespace

int main(int argc, char** argv) {
  kobtest::setUpTestProcess();
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const int idle = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1000;
  const std::string program = argc > 4 ? argv[4] : ZUVI_CONNECTION_PEER;

  kobtest::PeerProcess peer(program, 16);
  const int payloadId = bench::payloadObjectId(peer.uri());
  const std::vector<int> counts = {1, 16, 64};
  std::vector<std::vector<Cell>> cells(counts.size());
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t k = 0; k < counts.size(); ++k) {
      // The order turns from round to round.
      const std::size_t at = (k + round) % counts.size();
      cells[at].push_back(echo(peer, payloadId, counts[at], seconds));
    }
  }
  std::printf("| callers | calls/s | peer CPU µs/call | peer switches/call |\n|---|---|---|---|\n");
  for (std::size_t k = 0; k < counts.size(); ++k) {
    std::vector<Cell> round = cells[k];
    std::sort(round.begin(), round.end(),
              [](const Cell& a, const Cell& b) { return a.perSecond < b.perSecond; });
    const Cell& m = round[round.size() / 2];
    std::printf("| %d | %.0f | %.1f | %.2f |\n", counts[k], m.perSecond, m.cpuMicros,
                m.switchesPerCall);
  }

  const std::string status = "/proc/" + std::to_string(peer.pid()) + "/status";
  const long rssBefore = statusValue(status, "VmRSS");
  const long threadsBefore = statusValue(status, "Threads");
  std::vector<kobtest::RawSocket> clients;
  const std::string request = zuvitest::handshakeRequest("binary");
  const std::string accepted = zuvitest::handshakeAccepted("binary");
  int open = 0;
  for (int i = 0; i < idle; ++i) {
    clients.push_back(kobtest::RawSocket::connectTo(peer.uri()));
    if (clients.back().send(request) &&
        clients.back().receive(accepted.size(), 5000).size() == accepted.size()) {
      ++open;
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long rssAfter = statusValue(status, "VmRSS");
  const long threadsAfter = statusValue(status, "Threads");
  std::printf("\n%d idle connections: peer RSS %ld -> %ld kB (%.2f kB each), threads %ld -> %ld\n",
              open, rssBefore, rssAfter, double(rssAfter - rssBefore) / std::max(1, open),
              threadsBefore, threadsAfter);
  return 0;
}
