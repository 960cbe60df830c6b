// What many peers holding unfinished large packets cost a serving process:
// the test peer (zuvi_connection_peer, with its core's defaults, so its
// memory budget is the default one) is sent, by PEERS raw connections at
// once, a binary notification announcing MIB mebibytes, all of it but its
// last byte, for SECONDS. Its resident memory is sampled from /proc before
// and throughout; a client of this process calls the peer's Payload every
// few milliseconds meanwhile and when the peers leave together. Prints the
// peer's resident memory before and at its highest, and the client's longest
// call in either phase.
//
//   heldmemory_bench [PEERS [MIB [SECONDS]]]   (defaults: 72 63 8)
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/smartptr.h"
#include "handshaketexts.h"
#include "testing/logsetup.h"
#include "testing/peerprocess.h"
#include "testing/rawsocket.h"
#include "twowaycalls.h"
#include "wirepackets.h"
#include "zuvi/config.h"
#include "zuvi/core.h"
#include "zuvi/remoteobject.h"
#include "zuviconntest/payload.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kMiB = 1 << 20;

std::size_t residentBytes(pid_t pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Calls echo with one byte every few milliseconds; keeps the longest call
// of the phase under way.
class Caller {
 public:
  explicit Caller(const std::string& uri) {
    Common::SmartPtr<ZUVI::IConfig> config(ZUVI::ICore::standardConfig());
    config->setInvocationTimeout(20000);
    core = ZUVI::ICore::createInstance(nullptr, config.get());
    Common::SmartPtr<ZUVI::IRemoteObject> remote(core->uri2object(uri.c_str(), nullptr));
    payload = zuviconntest::PayloadStub::create(remote.get());
    thread = std::thread([this] {
      const std::vector<std::uint8_t> one{1};
      while (!stopping) {
        const Clock::time_point start = Clock::now();
        bool ok = true;
        try {
          ok = payload->echo(one) == one;
        } catch (const std::exception&) {
          ok = false;
        }
        const long took =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        longest = std::max(longest.load(), took);
        if (!ok) ++failures;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  ~Caller() {
    stopping = true;
    thread.join();
    payload = nullptr;
    core->shutdown(false);
  }
  // The longest call since the last phase began; starts the next one.
  long phase() { return longest.exchange(0); }

  std::atomic<int> failures{0};

 private:
  Common::SmartPtr<ZUVI::ICore> core;
  Common::SmartPtr<zuviconntest::IPayload> payload;
  std::atomic<bool> stopping{false};
  std::atomic<long> longest{0};
  std::thread thread;
};

}  // namespace

int main(int argc, char** argv) {
  kobtest::setUpTestProcess();
  const int peers = argc > 1 ? std::max(1, std::atoi(argv[1])) : 72;
  const int mebibytes = argc > 2 ? std::max(1, std::atoi(argv[2])) : 63;
  const int seconds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 8;
  kobtest::PeerProcess peer(ZUVI_CONNECTION_PEER, 16);
  Caller caller(peer.uri() + "?" + std::to_string(bench::payloadObjectId(peer.uri())));

  // A notification for object 0 (which nobody serves), all but its last byte.
  std::string packet = zuviconntest::padded(
      "binary", zuviconntest::sleepCall("binary", 0, 1, 0), std::size_t(mebibytes) << 20);
  packet.pop_back();
  std::vector<std::unique_ptr<kobtest::RawSocket>> sockets;
  for (int i = 0; i < peers; ++i) {
    sockets.push_back(std::make_unique<kobtest::RawSocket>(kobtest::RawSocket::connectTo(peer.uri())));
    sockets.back()->send(zuvitest::handshakeRequest("binary"));
    sockets.back()->receive(zuvitest::handshakeAccepted("binary").size(), 10000);
  }
  const std::size_t before = residentBytes(peer.pid());
  caller.phase();
  std::atomic<bool> sampling{true};
  std::atomic<std::size_t> highest{before};
  std::thread sampler([&] {
    while (sampling) {
      highest = std::max(highest.load(), residentBytes(peer.pid()));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  std::atomic<int> whole{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < peers; ++i) {
    senders.emplace_back([&, i] {
      if (sockets[i]->sendFor(packet, seconds * 1000) == packet.size()) ++whole;
    });
  }
  for (std::thread& sender : senders) sender.join();
  const long heldLongest = caller.phase();
  sockets.clear();  // all at once
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long leftLongest = caller.phase();
  sampling = false;
  sampler.join();

  std::printf("%d peers, each a packet of %d MiB but its last byte, for %d s; the serving process "
              "has its default memory budget\n",
              peers, mebibytes, seconds);
  std::printf("serving process resident: %.1f MiB before, %.1f MiB at most (+%.1f MiB)\n",
              before / kMiB, highest.load() / kMiB, (highest.load() - before) / kMiB);
  std::printf("peers whose packet was taken whole but its last byte: %d of %d\n", whole.load(),
              peers);
  std::printf("other client's longest call: %ld ms while they held, %ld ms as they left; "
              "%d calls failed\n",
              heldLongest, leftLongest, caller.failures.load());
  return 0;
}
