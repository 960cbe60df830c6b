// What peers that hold much of the serving process's memory cost everyone
// else while they hold it and when they go, and how much of it the process
// hands back. The peer process (zuvi_connection_peer, with its core's
// defaults, so its memory budget is the default one) serves Payload::echo;
// a good client calls it with 64 bytes every two milliseconds on a
// connection of its own throughout, and the longest of its calls is printed
// per case with the peer's resident memory before, at the highest and after
// the case's peers have gone (once it has stopped falling, at most fifteen
// seconds later):
//
//   unfinished  PEERS raw binary peers each announce a packet of MIB MiB and
//               send all of it but its last byte for at most SECONDS (the
//               budget admits only some of them at once: the others wait
//               unread), then all close at once; the longest call is
//               printed for while they held and for as they left
//   unread      PEERS/4 raw peers each send echo calls of 512 KiB for two
//               seconds and never read an answer, then close at once
//   large calls the good client's own 32 echo calls of 1000 KiB
//
//   heldmemory_bench [PEERS [MIB [SECONDS [PEER PROGRAM]]]]
//                    (defaults: 72 63 8 zuvi_connection_peer)
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "binenc/header.h"
#include "common/smartptr.h"
#include "handshaketexts.h"
#include "peermemory.h"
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

using bench::MemoryWatch;
using bench::residentMiB;
using Clock = std::chrono::steady_clock;
constexpr std::size_t kMiB = 1 << 20;

// A core of its own calling echo with 64 bytes every two milliseconds; keeps
// the longest call since the last reset.
class GoodClient {
 public:
  GoodClient(const std::string& uri, int payloadId) {
    Common::SmartPtr<ZUVI::IConfig> config(ZUVI::ICore::standardConfig());
    config->setInvocationTimeout(60000);
    core = ZUVI::ICore::createInstance(nullptr, config.get());
    Common::SmartPtr<ZUVI::IRemoteObject> remote(
        core->uri2object((uri + "?" + std::to_string(payloadId)).c_str(), nullptr));
    payload = zuviconntest::PayloadStub::create(remote.get());
    thread = std::thread([this] {
      const std::vector<std::uint8_t> data(64, 7);
      while (!stopping) {
        const Clock::time_point start = Clock::now();
        try {
          payload->echo(data);
        } catch (const std::exception&) {
          ++failures;
        }
        const long us =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
        longestUs = std::max(longestUs.load(), us);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  ~GoodClient() {
    stopping = true;
    thread.join();
    payload = nullptr;
    core->shutdown(false);
  }
  void reset() { longestUs = 0; }
  double longestMs() const { return double(longestUs.load()) / 1000.0; }
  zuviconntest::IPayload& stub() { return *payload; }
  int failed() const { return failures.load(); }

 private:
  Common::SmartPtr<ZUVI::ICore> core;
  Common::SmartPtr<zuviconntest::IPayload> payload;
  std::atomic<bool> stopping{false};
  std::atomic<long> longestUs{0};
  std::atomic<int> failures{0};
  std::thread thread;
};

// The peer's resident memory once it has not fallen by a MiB or more in two
// seconds, at most fifteen seconds on.
double settled(pid_t pid) {
  const Clock::time_point until = Clock::now() + std::chrono::seconds(15);
  double last = residentMiB(pid);
  Clock::time_point since = Clock::now();
  while (Clock::now() < until && Clock::now() < since + std::chrono::seconds(2)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const double now = residentMiB(pid);
    if (now <= last - 1) {
      last = now;
      since = Clock::now();
    }
  }
  return residentMiB(pid);
}

// A raw peer past the handshake; `receiveBuffer` (0: the system's) bounds
// what its socket takes in unread.
kobtest::RawSocket rawPeer(const std::string& uri, const std::string& encoding,
                           int receiveBuffer = 0) {
  kobtest::RawSocket peer = kobtest::RawSocket::connectTo(uri, receiveBuffer);
  const std::string accepted = zuvitest::handshakeAccepted(encoding);
  if (!peer.send(zuvitest::handshakeRequest(encoding)) ||
      peer.receive(accepted.size(), 10000) != accepted) {
    std::fprintf(stderr, "handshake failed\n");
    std::exit(1);
  }
  return peer;
}

void print(const char* name, double base, double peak, double after, const GoodClient& good) {
  std::printf("%-12s resident %7.1f MiB before, %7.1f at most, %7.1f after (%+.1f); longest call "
              "%8.1f ms; %d failed\n",
              name, base, peak, after, after - base, good.longestMs(), good.failed());
  std::fflush(stdout);
}

// The case's peers all close at once; prints what the good client waited
// from then on and where the memory settles.
void leaveTogether(const char* name, std::vector<kobtest::RawSocket>& sockets, pid_t pid,
                   double base, MemoryWatch& watch, GoodClient& good) {
  good.reset();
  for (kobtest::RawSocket& socket : sockets) socket.close();
  const double after = settled(pid);
  print(name, base, watch.peak(), after, good);
}

}  // namespace

int main(int argc, char** argv) {
  kobtest::setUpTestProcess();
  const int peers = argc > 1 ? std::max(1, std::atoi(argv[1])) : 72;
  const std::size_t mib = argc > 2 ? std::max(1ul, std::strtoul(argv[2], nullptr, 10)) : 63;
  const int seconds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 8;
  const std::string program = argc > 4 ? argv[4] : ZUVI_CONNECTION_PEER;
  kobtest::PeerProcess peer(program);
  const pid_t pid = peer.pid();
  const int payloadId = bench::payloadObjectId(peer.uri());
  GoodClient good(peer.uri(), payloadId);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  {
    const double base = residentMiB(pid);
    MemoryWatch watch(pid);
    const auto total = static_cast<std::uint32_t>(mib * kMiB);
    std::string unfinished(total - 1, '\0');
    BinaryEncoding::writeHeader(reinterpret_cast<unsigned char*>(unfinished.data()), total);
    std::vector<kobtest::RawSocket> sockets;
    std::vector<std::thread> senders;
    for (int i = 0; i < peers; ++i) sockets.push_back(rawPeer(peer.uri(), "binary"));
    std::atomic<std::size_t> sent{0};
    std::atomic<int> whole{0};
    good.reset();
    for (int i = 0; i < peers; ++i) {
      senders.emplace_back([&, i] {
        const std::size_t n = sockets[i].sendFor(unfinished, seconds * 1000);
        sent += n;
        if (n == unfinished.size()) ++whole;
      });
    }
    for (std::thread& t : senders) t.join();
    // Until the peer has read what was sent: its memory no longer grows.
    for (double last = 0, now = residentMiB(pid); now > last + 1; now = residentMiB(pid)) {
      last = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    const double heldLongest = good.longestMs();
    std::printf("unfinished   %d peers sent %.0f MiB of %zu MiB packets in %d s, %d of them "
                "all but the last byte; resident at most %.1f MiB and longest call %.1f ms "
                "meanwhile\n",
                peers, double(sent.load()) / double(kMiB), mib, seconds, whole.load(),
                watch.sofar(), heldLongest);
    leaveTogether("unfinished", sockets, pid, base, watch, good);
  }

  {
    const double base = residentMiB(pid);
    MemoryWatch watch(pid);
    using Tables = zuviconntest::PayloadTables;
    std::string calls;
    for (int i = 0; i < 16; ++i) {
      calls += zuviconntest::callPacket(
          "binary", payloadId, Tables::echo.methodId, Tables::echo.methodName, i + 2,
          [](ZUVI::IPacketInserter& arguments) {
            arguments.pushFieldNames(Tables::echo_arguments);
            arguments.insertByteVector(0, std::vector<std::uint8_t>(512 << 10, 1));
            arguments.popFieldNames();
          });
    }
    std::vector<kobtest::RawSocket> sockets;
    std::vector<std::thread> senders;
    const int unread = std::max(1, peers / 4);
    for (int i = 0; i < unread; ++i) sockets.push_back(rawPeer(peer.uri(), "binary", 4096));
    for (int i = 0; i < unread; ++i) {
      senders.emplace_back([&, i] { sockets[i].sendFor(calls, 2000); });
    }
    for (std::thread& t : senders) t.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    leaveTogether("unread", sockets, pid, base, watch, good);
  }

  {
    const double base = residentMiB(pid);
    MemoryWatch watch(pid);
    good.reset();
    const std::vector<std::uint8_t> data(1000 << 10, 3);
    for (int i = 0; i < 32; ++i) good.stub().echo(data);
    const double after = settled(pid);
    print("large calls", base, watch.peak(), after, good);
  }
  return 0;
}
