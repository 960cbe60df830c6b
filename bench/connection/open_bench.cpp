// Opening a connection: a new client core asks for an object of the peer
// process (zuvi_connection_peer) with uri2object, which connects and runs
// the handshake before it returns. Each open is on a core of its own, made
// and shut down outside the measured time, in the binary and the JSON
// encoding by turns. Prints the median, the 10th and the 90th percentile.
//
//   open_bench [opens per encoding, default 200]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/smartptr.h"
#include "testing/logsetup.h"
#include "testing/peerprocess.h"
#include "twowaycalls.h"
#include "zuvi/config.h"
#include "zuvi/core.h"
#include "zuvi/remoteobject.h"

namespace {

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * (values.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  kobtest::setUpTestProcess();
  const int opens = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  kobtest::PeerProcess peer(ZUVI_CONNECTION_PEER, 16);
  const std::string uri = peer.uri() + "?" + std::to_string(bench::payloadObjectId(peer.uri()));

  std::vector<double> millis[2];
  const char* const encodings[2] = {"binary", "json"};
  for (int i = 0; i < 2 * opens; ++i) {
    const int e = i % 2;
    Common::SmartPtr<ZUVI::IConfig> config(ZUVI::ICore::standardConfig());
    config->setBinaryAllowed(e == 0);
    config->setJSONAllowed(e == 1);
    Common::SmartPtr<ZUVI::ICore> core(ZUVI::ICore::createInstance(nullptr, config.get()));
    const auto start = std::chrono::steady_clock::now();
    Common::SmartPtr<ZUVI::IRemoteObject> remote(core->uri2object(uri.c_str(), nullptr));
    const auto end = std::chrono::steady_clock::now();
    if (remote.get() == nullptr) std::abort();
    millis[e].push_back(std::chrono::duration<double, std::milli>(end - start).count());
    remote = nullptr;
    core->shutdown(false);
  }
  std::printf("%-8s %8s %10s %8s %8s\n", "encoding", "opens", "median ms", "p10 ms", "p90 ms");
  for (int e = 0; e < 2; ++e) {
    std::printf("%-8s %8zu %10.2f %8.2f %8.2f\n", encodings[e], millis[e].size(),
                percentile(millis[e], 0.5), percentile(millis[e], 0.1),
                percentile(millis[e], 0.9));
  }
  return 0;
}
