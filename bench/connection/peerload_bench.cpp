// What many peers that each keep within every per-peer bound cost the other
// clients of a serving process under its default memory budget (1 GiB, 16
// MiB JSON and 64 MiB binary messages, 5 s invocation time-out), and how far
// its resident memory goes. The peer process (zuvi_connection_peer, with its
// core's defaults) serves Payload::echo; the raw peers speak from plain
// sockets, the clients are cores of this process. Raises its own limit of
// open descriptors to the hard limit first (the peer process inherits it).
//
//   quiet PEERS     PEERS raw JSON peers each send the first 1 MiB + 64 KiB
//                   of a call and then nothing; while they stay, a client
//                   (20 s time-out) calls echo with 2 MiB in binary, then in
//                   JSON, twice; prints each call's time, how many of the
//                   peers are still open 10 s after they began, and the
//                   peer process's resident memory at its highest
//   moving JSON BIN JSON and BIN raw peers each trickle a large message (4
//                   KiB every 50 ms, never still for 100 ms; a peer closed
//                   begins again on a new connection); beside them a client
//                   with the default 5 s time-out calls echo with 2 MiB ten
//                   times (answered, failed, and how), and a raw JSON peer
//                   reads its echo of 12 MiB (a JSON answer of 16 MiB) in
//                   16 KiB pieces at 512 KiB/s at most (finished, or closed
//                   after how much)
//   resident PEERS  PEERS raw peers (half JSON, half binary) each trickle a
//                   message of 1000 KiB (16 KiB every 50 ms) up to its last
//                   eight bytes; prints the peer process's resident memory at its
//                   highest
//   trickling PEERS PEERS raw JSON peers each send the first 64 KiB + 16
//                   bytes of a call and then a byte every 50 ms (a peer
//                   closed begins again on a new connection); beside them a
//                   binary and a JSON client (20 s time-out) call echo with
//                   2 MiB three times each, then a client with the default
//                   5 s time-out ten times (answered, failed, and how);
//                   prints how often the peers were closed and the peer
//                   process's resident memory at its highest
//
//   draining PEERS BUSY SECONDS
//                   PEERS raw JSON peers each send the first 128 KiB of a
//                   16 MiB call, wait until the server gives it up (its
//                   error answer comes), then send its rest at about 4.4
//                   KB/s (a peer closed begins again on a new connection);
//                   beside them BUSY threads spin (standing in for a busy
//                   machine), a binary and a JSON client with the default
//                   5 s time-out call echo with 2 MiB one after another,
//                   three binary ones with 63 MiB (60 s time-out), and
//                   every 250 ms a new connection makes one small call;
//                   for SECONDS: prints every 10 s the peer process's
//                   resident memory and the peers' give-ups and closes (and
//                   how many of the closes came within 1.5 s of a drain's
//                   start), then the honest calls' and the new connections'
//                   outcomes (defaults: 6000 0 60)
//
//   honest CLIENTS MIB [text] [json]
//                   CLIENTS raw clients each send one call of echo with MIB
//                   MiB (with "text": getValue with a key of MIB MiB of
//                   ASCII, which a service copies and looks up as it does a
//                   setting's key) at once in binary (or JSON) and read its
//                   answer (5 minutes at most); prints how many were
//                   answered, refused (and why, once for each kind of
//                   refusal: a call refused in service, a message given up
//                   while it waited for room), closed or left without an
//                   answer, when the last answer came, and the peer
//                   process's resident memory at its highest; without
//                   counts, 16 of 63 MiB, then 40 of 32 MiB, each against a
//                   peer process of its own
//
//   peerload_bench quiet|moving|resident|trickling|draining|honest COUNTS...
//                  [text] [json] [PEER PROGRAM]
//                   (defaults: quiet 1150; moving 128 32; resident 1500;
//                   trickling 1100; draining 6000 0 60)
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/smartptr.h"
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
constexpr std::size_t kKiB = 1 << 10;
constexpr std::size_t kMiB = 1 << 20;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A raw peer past the handshake, or a socket that is not open when the
// handshake failed. `sendBuffer` (0: the system's) lets the kernel keep
// that much unsent, for peers that send more than the process reads.
kobtest::RawSocket rawPeer(const std::string& uri, const std::string& encoding,
                           int sendBuffer = 0) {
  kobtest::RawSocket peer = zuviconntest::handshaken(uri, encoding, 10000);
  if (peer.isOpen() && sendBuffer > 0) {
    ::setsockopt(peer.fd(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof(int));
  }
  return peer;
}

using zuviconntest::sendSome;

// Whether the server has closed `peer` (a read of what it sent finds the
// end, or the connection failed).
bool closedByServer(kobtest::RawSocket& peer) {
  char byte[4096];
  const ssize_t got = ::recv(peer.fd(), byte, sizeof(byte), MSG_DONTWAIT);
  return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// An echo call of `payloadId` with an empty vector, padded to `size` bytes.
std::string echoCall(const std::string& encoding, int payloadId, std::size_t size) {
  using Tables = zuviconntest::PayloadTables;
  const std::string call = zuviconntest::callPacket(
      encoding, payloadId, Tables::echo.methodId, Tables::echo.methodName, 2,
      [](ZUVI::IPacketInserter& arguments) {
        arguments.pushFieldNames(Tables::echo_arguments);
        arguments.insertByteVector(0, {});
        arguments.popFieldNames();
      });
  return zuviconntest::padded(encoding, call, size);
}

// A client core speaking `encoding` with `timeoutMs` (0: the default).
struct Client {
  Client(const std::string& uri, int payloadId, const std::string& encoding, int timeoutMs) {
    Common::SmartPtr<ZUVI::IConfig> config(ZUVI::ICore::standardConfig());
    if (timeoutMs > 0) config->setInvocationTimeout(timeoutMs);
    config->setBinaryAllowed(encoding == "binary");
    config->setJSONAllowed(encoding == "json");
    core = ZUVI::ICore::createInstance(nullptr, config.get());
    Common::SmartPtr<ZUVI::IRemoteObject> remote(
        core->uri2object((uri + "?" + std::to_string(payloadId)).c_str(), nullptr));
    payload = zuviconntest::PayloadStub::create(remote.get());
  }
  ~Client() {
    payload = nullptr;
    core->shutdown(false);
  }
  // The seconds an echo of `data` took; its failure in `failure`.
  double echo(const std::vector<std::uint8_t>& data, std::string& failure) {
    const Clock::time_point start = Clock::now();
    try {
      if (payload->echo(data).size() != data.size()) failure = "wrong answer";
    } catch (const std::exception& e) {
      failure = e.what();
    }
    return secondsSince(start);
  }
  Common::SmartPtr<ZUVI::ICore> core;
  Common::SmartPtr<zuviconntest::IPayload> payload;
};

void quiet(kobtest::PeerProcess& peer, int payloadId, int count) {
  const pid_t pid = peer.pid();
  const double base = residentMiB(pid);
  MemoryWatch watch(pid);
  const std::string message = echoCall("json", payloadId, 4 * kMiB).substr(0, kMiB + 64 * kKiB);
  std::vector<kobtest::RawSocket> peers;
  for (int i = 0; i < count; ++i) {
    kobtest::RawSocket socket = rawPeer(peer.uri(), "json", int(2 * kMiB));
    if (socket.isOpen()) peers.push_back(std::move(socket));
  }
  const Clock::time_point begun = Clock::now();
  // Each sends what the kernel takes of its part, for at most 10 s.
  std::vector<std::size_t> sent(peers.size(), 0);
  std::atomic<bool> sending{true};
  std::thread sender([&] {
    for (bool more = true; more && sending;) {
      more = false;
      for (std::size_t i = 0; i < peers.size(); ++i) {
        if (sent[i] == message.size()) continue;
        if (!sendSome(peers[i], message, sent[i], message.size())) {
          sent[i] = message.size();
          continue;
        }
        more |= sent[i] < message.size();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::seconds(10));
    sending = false;
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::printf("quiet        %zu JSON peers sending their first 1 MiB + 64 KiB\n", peers.size());
  std::fflush(stdout);
  Client binary(peer.uri(), payloadId, "binary", 20000);
  Client json(peer.uri(), payloadId, "json", 20000);
  const std::vector<std::uint8_t> data(2 * kMiB, 0x5a);
  for (int round = 0; round < 2; ++round) {
    for (Client* client : {&binary, &json}) {
      std::string failure;
      const double took = client->echo(data, failure);
      std::printf("quiet        %-6s 2 MiB call at %5.1f s: %6.2f s%s%s\n",
                  client == &binary ? "binary" : "JSON", secondsSince(begun) - took, took,
                  failure.empty() ? "" : ", failed: ", failure.c_str());
      std::fflush(stdout);
    }
  }
  stopper.join();
  sender.join();
  const double at = secondsSince(begun);
  int open = 0;
  std::size_t total = 0;
  for (std::size_t i = 0; i < peers.size(); ++i) {
    open += !closedByServer(peers[i]);
    total += sent[i];
  }
  std::printf("quiet        at %.1f s %d of %zu peers still open; they sent %.0f MiB; resident "
              "%.1f MiB before, %.1f at most\n",
              at, open, peers.size(), double(total) / double(kMiB), base, watch.peak());
  const Clock::time_point closing = Clock::now();
  peers.clear();
  std::string failure;
  const double took = binary.echo(data, failure);
  std::printf("quiet        binary 2 MiB call once they closed: %.2f s (%.1f s after)%s%s\n",
              took, secondsSince(closing), failure.empty() ? "" : ", failed: ", failure.c_str());
}

// Runs `run(from, to)` over the peers 0 to `count` - 1 on up to eight
// threads of `workers`, a slice each (one for every 64 peers).
template <class Run>
void spread(int count, std::vector<std::thread>& workers, Run run) {
  const int threads = std::max(1, std::min(8, count / 64 + 1));
  for (int t = 0; t < threads; ++t) {
    const int from = count * t / threads, to = count * (t + 1) / threads;
    workers.emplace_back([run, from, to] { run(from, to); });
  }
}

// Raw peers that each trickle a message `group` bytes every 50 ms (after
// its first `burst` bytes, sent as fast as the kernel takes them), up to
// all but its last eight bytes (`stopShort`: a JSON message lacks its last
// braces) or on and on, beginning again on a new connection when closed.
class Movers {
 public:
  struct Kind {
    std::string encoding;
    std::string message;
  };
  Movers(const std::string& uri, std::vector<Kind> kinds, int count, std::size_t group,
         bool stopShort, std::size_t burst = 0)
      : uri(uri), kinds(std::move(kinds)), group(group), burst(burst), stopShort(stopShort) {
    spread(count, workers, [this](int from, int to) { run(from, to); });
  }
  ~Movers() { stop(); }
  void stop() {
    stopping = true;
    for (std::thread& worker : workers) {
      if (worker.joinable()) worker.join();
    }
  }
  int closes() const { return closed.load(); }
  std::size_t bytes() const { return total.load(); }

 private:
  struct Mover {
    const Kind* kind;
    kobtest::RawSocket socket;
    std::size_t sent = 0;
  };
  void run(int from, int to) {
    std::vector<Mover> movers;
    for (int i = from; i < to && !stopping; ++i) {
      const Kind& kind = kinds[std::size_t(i) % kinds.size()];
      movers.push_back(Mover{&kind, rawPeer(uri, kind.encoding)});
    }
    for (Clock::time_point next = Clock::now(); !stopping;) {
      for (Mover& mover : movers) {
        if (stopping) break;
        const std::string& message = mover.kind->message;
        const std::size_t end = stopShort ? message.size() - 8 : message.size();
        const std::size_t before = mover.sent;
        const std::size_t most = mover.sent < burst ? burst - mover.sent : group;
        bool open = mover.socket.isOpen() && !closedByServer(mover.socket) &&
                    sendSome(mover.socket, message, mover.sent, std::min(most, end - mover.sent));
        total += mover.sent - before;
        if (!stopShort && mover.sent == message.size()) mover.sent = 0;  // the next one
        if (!open) {
          ++closed;
          mover.socket = rawPeer(uri, mover.kind->encoding);
          mover.sent = 0;
        }
      }
      next += std::chrono::milliseconds(50);
      std::this_thread::sleep_until(next);
    }
  }

  const std::string uri;
  const std::vector<Kind> kinds;
  const std::size_t group;
  const std::size_t burst;
  const bool stopShort;
  std::atomic<bool> stopping{false};
  std::atomic<int> closed{0};
  std::atomic<std::size_t> total{0};
  std::vector<std::thread> workers;
};

// A raw JSON peer that calls echo with 12 MiB and reads the answer (16 MiB
// of JSON) in 16 KiB pieces at 512 KiB/s at most; prints how it ended.
void steadyReader(const std::string& uri, int payloadId, std::string& outcome) {
  using Tables = zuviconntest::PayloadTables;
  const std::string call = zuviconntest::callPacket(
      "json", payloadId, Tables::echo.methodId, Tables::echo.methodName, 7,
      [](ZUVI::IPacketInserter& arguments) {
        arguments.pushFieldNames(Tables::echo_arguments);
        arguments.insertByteVector(0, std::vector<std::uint8_t>(12 * kMiB - 8 * kKiB, 0x33));
        arguments.popFieldNames();
      });
  kobtest::RawSocket socket = rawPeer(uri, "json");
  const Clock::time_point start = Clock::now();
  if (!socket.isOpen() || socket.sendFor(call, 30000) != call.size()) {
    outcome = "its call was not taken";
    return;
  }
  std::size_t got = 0;
  std::string tail;
  char piece[16 * kKiB];
  const Clock::time_point until = Clock::now() + std::chrono::seconds(120);
  for (Clock::time_point next = Clock::now(); Clock::now() < until;) {
    std::this_thread::sleep_until(next);
    next += std::chrono::microseconds(16 * kKiB * 1000000 / (512 * kKiB));
    const ssize_t n = ::recv(socket.fd(), piece, sizeof(piece), MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      outcome = "closed after " + std::to_string(got / kKiB) + " KiB, at " +
                std::to_string(int(secondsSince(start))) + " s";
      return;
    }
    if (n < 0) continue;
    got += std::size_t(n);
    tail.append(piece, std::size_t(n));
    if (tail.size() > 64) tail.erase(0, tail.size() - 64);
    if (tail.back() == '\n' && got > 12 * kMiB) {
      char text[128];
      std::snprintf(text, sizeof(text), "finished: %.1f MiB in %.1f s", double(got) / double(kMiB),
                    secondsSince(start));
      outcome = text;
      return;
    }
  }
  outcome = "unfinished after 120 s, " + std::to_string(got / kKiB) + " KiB read";
}

// A binary client with the default 5 s time-out makes ten echo calls of 2
// MiB one after another; prints each failure and how many were answered,
// under `mode`'s name.
void tenCallsWithTheDefaultTimeout(const char* mode, const std::string& uri, int payloadId) {
  Client client(uri, payloadId, "binary", 0);
  const std::vector<std::uint8_t> data(2 * kMiB, 0x5a);
  int answered = 0;
  std::vector<double> times;
  for (int i = 0; i < 10; ++i) {
    std::string failure;
    const double took = client.echo(data, failure);
    if (failure.empty()) {
      ++answered;
      times.push_back(took);
    } else {
      std::printf("%-12s call %d failed after %.2f s: %s\n", mode, i + 1, took, failure.c_str());
    }
  }
  std::sort(times.begin(), times.end());
  std::printf("%-12s client (5 s time-out): %d of 10 calls of 2 MiB answered, median %.2f s, "
              "longest %.2f s\n",
              mode, answered, times.empty() ? 0.0 : times[times.size() / 2],
              times.empty() ? 0.0 : times.back());
}

void moving(kobtest::PeerProcess& peer, int payloadId, int jsonPeers, int binaryPeers) {
  const pid_t pid = peer.pid();
  const double base = residentMiB(pid);
  MemoryWatch watch(pid);
  std::unique_ptr<Movers> json, binary;
  if (jsonPeers > 0) {
    json = std::make_unique<Movers>(
        peer.uri(), std::vector<Movers::Kind>{{"json", echoCall("json", payloadId, 16 * kMiB - 64)}},
        jsonPeers, 4 * kKiB, false);
  }
  if (binaryPeers > 0) {
    binary = std::make_unique<Movers>(
        peer.uri(),
        std::vector<Movers::Kind>{{"binary", echoCall("binary", payloadId, 64 * kMiB - 64)}},
        binaryPeers, 4 * kKiB, false);
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::printf("moving       %d JSON and %d binary peers trickling\n", jsonPeers, binaryPeers);
  std::fflush(stdout);
  std::string readerOutcome;
  std::thread reader([&] { steadyReader(peer.uri(), payloadId, readerOutcome); });
  tenCallsWithTheDefaultTimeout("moving", peer.uri(), payloadId);
  std::fflush(stdout);
  reader.join();
  std::printf("moving       steady reader of a 16 MiB JSON answer: %s\n", readerOutcome.c_str());
  const int closes = (json ? json->closes() : 0) + (binary ? binary->closes() : 0);
  const std::size_t bytes = (json ? json->bytes() : 0) + (binary ? binary->bytes() : 0);
  json.reset();
  binary.reset();
  std::printf("moving       the movers sent %.0f MiB and were closed %d times; resident %.1f MiB "
              "before, %.1f at most\n",
              double(bytes) / double(kMiB), closes, base, watch.peak());
}

void resident(kobtest::PeerProcess& peer, int payloadId, int count) {
  const pid_t pid = peer.pid();
  const double base = residentMiB(pid);
  MemoryWatch watch(pid);
  const Clock::time_point start = Clock::now();
  {
    Movers movers(peer.uri(),
                  {{"json", echoCall("json", payloadId, 1000 * kKiB)},
                   {"binary", echoCall("binary", payloadId, 1000 * kKiB)}},
                  count, 16 * kKiB, true);
    std::this_thread::sleep_for(std::chrono::seconds(12));
    std::printf("resident     %d peers trickling messages of 1000 KiB sent %.0f MiB in %.0f s and "
                "were closed %d times\n",
                count, double(movers.bytes()) / double(kMiB), secondsSince(start),
                movers.closes());
  }
  std::printf("resident     resident %.1f MiB before, %.1f at most\n", base, watch.peak());
}

// The peer process's memory budget in MiB: its core's default.
int defaultBudgetMiB() {
  const Common::SmartPtr<ZUVI::IConfig> config(ZUVI::ICore::standardConfig());
  return config->getPeerMemoryBudget();
}

// The large call an honest client sends: echo with `size` bytes, or
// getValue with a key of `size` ASCII characters (what a client of the
// service sends as a text), in `encoding`.
std::string largeCall(const std::string& encoding, int payloadId, bool text, std::size_t size) {
  using Tables = zuviconntest::PayloadTables;
  if (text) {
    return zuviconntest::callPacket(
        encoding, payloadId, Tables::getValue.methodId, Tables::getValue.methodName, 3,
        [&](ZUVI::IPacketInserter& arguments) {
          arguments.pushFieldNames(Tables::getValue_arguments);
          arguments.insertWString(0, std::wstring(size, L'k'));
          arguments.popFieldNames();
        });
  }
  return zuviconntest::callPacket(
      encoding, payloadId, Tables::echo.methodId, Tables::echo.methodName, 3,
      [&](ZUVI::IPacketInserter& arguments) {
        arguments.pushFieldNames(Tables::echo_arguments);
        arguments.insertByteVector(0, std::vector<std::uint8_t>(size, 0x6b));
        arguments.popFieldNames();
      });
}

// Honest clients that each send one large call at once and read their
// answers, each from a thread of its own.
void honest(kobtest::PeerProcess& peer, int payloadId, int count, std::size_t mebibytes, bool text,
            const std::string& encoding) {
  const std::size_t size = mebibytes * kMiB - 4 * kKiB;
  const std::string call = largeCall(encoding, payloadId, text, size);
  // An echo's answer is as large as its call; getValue's is small.
  const std::size_t answerSize = text ? ~std::size_t(0) : size;
  const pid_t pid = peer.pid();
  const double base = residentMiB(pid);
  MemoryWatch watch(pid);
  std::atomic<int> answered{0}, refused{0}, closed{0}, silent{0};
  std::atomic<double> last{0};
  std::map<std::string, std::string> refusals;
  std::mutex refusalLock;
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> clients;
  for (int i = 0; i < count; ++i) {
    clients.emplace_back([&] {
      kobtest::RawSocket socket = rawPeer(peer.uri(), encoding);
      std::optional<ZUVI::DispatchInfoHack> answer;
      if (socket.isOpen() && socket.sendFor(call, 300000) == call.size()) {
        answer = zuviconntest::awaitLargeAnswer(socket, encoding, answerSize, 300000);
      }
      if (!answer) {
        ++(socket.closedByPeer() || !socket.isOpen() || socket.awaitClose(1000) ? closed : silent);
        return;
      }
      last = std::max(last.load(), secondsSince(start));
      if (answer->type == ZUVI::DispatchType::Result) {
        ++answered;
        return;
      }
      ++refused;
      // One of each kind: a call refused in service, a message given up
      // while it waited for room.
      const std::string text(answer->error.errorMsg.begin(), answer->error.errorMsg.end());
      std::lock_guard<std::mutex> guard(refusalLock);
      refusals[text.substr(0, text.find(" of "))] = text;
    });
  }
  for (std::thread& client : clients) client.join();
  std::printf("honest       %d %s clients each calling %s with %zu MiB at once: %d answered, "
              "%d refused, %d closed, %d without an answer; the last answer at %.1f s; resident "
              "%.1f MiB before, %.1f at most\n",
              count, encoding.c_str(), text ? "getValue (a text key)" : "echo (bytes)", mebibytes,
              answered.load(), refused.load(), closed.load(), silent.load(), last.load(), base,
              watch.peak());
  // The kernel's mark of the process's highest resident memory, against
  // the budget and a twentieth (the process's own memory, threads and
  // what its allocator keeps between two hand-backs).
  const double budgetMB = double(defaultBudgetMiB()) * double(kMiB) / 1e6;
  const double highest = bench::highWaterMB(pid);
  std::printf("honest       highest resident (VmHWM) %.0f MB against the budget of %.0f MB and "
              "5 %%, %.0f MB: %s\n",
              highest, budgetMB, budgetMB * 1.05, highest <= budgetMB * 1.05 ? "within" : "BEYOND");
  for (const auto& refusal : refusals) {
    std::printf("honest       refused: %s\n", refusal.second.c_str());
  }
  std::fflush(stdout);
}

void trickling(kobtest::PeerProcess& peer, int payloadId, int count) {
  const pid_t pid = peer.pid();
  const double base = residentMiB(pid);
  MemoryWatch watch(pid);
  Movers tricklers(peer.uri(), {{"json", echoCall("json", payloadId, 16 * kMiB - 64)}}, count, 1,
                   false, 64 * kKiB + 16);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  std::printf("trickling    %d JSON peers sending 64 KiB + 16 bytes of a call, then a byte every "
              "50 ms\n",
              count);
  std::fflush(stdout);
  const std::vector<std::uint8_t> data(2 * kMiB, 0x5a);
  {
    Client binary(peer.uri(), payloadId, "binary", 20000);
    Client json(peer.uri(), payloadId, "json", 20000);
    for (int round = 0; round < 3; ++round) {
      for (Client* client : {&binary, &json}) {
        std::string failure;
        const double took = client->echo(data, failure);
        std::printf("trickling    %-6s 2 MiB call: %6.2f s%s%s\n",
                    client == &binary ? "binary" : "JSON", took,
                    failure.empty() ? "" : ", failed: ", failure.c_str());
        std::fflush(stdout);
      }
    }
  }
  tenCallsWithTheDefaultTimeout("trickling", peer.uri(), payloadId);
  const int closes = tricklers.closes();
  const std::size_t bytes = tricklers.bytes();
  tricklers.stop();
  std::printf("trickling    the peers sent %.0f MiB and were closed %d times; resident %.1f MiB "
              "before, %.1f at most\n",
              double(bytes) / double(kMiB), closes, base, watch.peak());
}

// Raw JSON peers that each send the first 128 KiB of a 16 MiB call, wait
// until the server gives the message up (its error answer comes), then
// send the rest at about 4.4 KB/s (440 bytes every 100 ms), beginning again
// on a new connection when closed. Connecting (and shaking hands) is done
// by threads of its own, so that a slow handshake holds up no other peer.
// Counts the give-ups, the closes, and the closes that came within 1.5 s of
// a drain's start.
class Drainers {
 public:
  Drainers(const std::string& uri, const std::string& message, int count)
      : uri(uri), message(message) {
    for (int i = 0; i < count; ++i) {
      drainers.push_back(std::make_unique<Drainer>());
      toConnect.push_back(drainers.back().get());
    }
    for (int t = 0; t < 8; ++t) connectors.emplace_back([this] { connect(); });
    spread(count, workers, [this](int from, int to) { run(from, to); });
  }
  ~Drainers() { stop(); }
  void stop() {
    {
      std::lock_guard<std::mutex> guard(lock);
      stopping = true;
    }
    more.notify_all();
    for (std::thread& thread : workers) {
      if (thread.joinable()) thread.join();
    }
    for (std::thread& thread : connectors) {
      if (thread.joinable()) thread.join();
    }
  }
  int givenUp() const { return answers.load(); }
  int closes() const { return closed.load(); }
  int earlyCloses() const { return early.load(); }

 private:
  static constexpr std::size_t kFirst = 128 * kKiB;
  static constexpr std::size_t kDrip = 440;
  struct Drainer {
    kobtest::RawSocket socket;
    std::size_t sent = 0;
    bool draining = false;
    Clock::time_point drainBegun;
    std::atomic<bool> ready{false};  // connected: its worker's from now on
  };
  void connect() {
    for (;;) {
      Drainer* drainer = nullptr;
      {
        std::unique_lock<std::mutex> guard(lock);
        more.wait(guard, [&] { return stopping || !toConnect.empty(); });
        if (stopping) return;
        drainer = toConnect.front();
        toConnect.pop_front();
      }
      drainer->socket = rawPeer(uri, "json");
      drainer->sent = 0;
      drainer->draining = false;
      drainer->ready.store(true, std::memory_order_release);
    }
  }
  void reconnect(Drainer& drainer) {
    drainer.ready.store(false, std::memory_order_relaxed);
    drainer.socket.close();
    {
      std::lock_guard<std::mutex> guard(lock);
      toConnect.push_back(&drainer);
    }
    more.notify_one();
  }
  void run(int from, int to) {
    char bytes[4096];
    for (Clock::time_point next = Clock::now(); !stopping;) {
      for (int i = from; i < to && !stopping; ++i) {
        Drainer& drainer = *drainers[std::size_t(i)];
        if (!drainer.ready.load(std::memory_order_acquire)) continue;
        bool open = drainer.socket.isOpen();
        if (open) {
          const ssize_t got = ::recv(drainer.socket.fd(), bytes, sizeof(bytes), MSG_DONTWAIT);
          if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            open = false;
          } else if (got > 0 && !drainer.draining) {
            // Its answer: the message was given up.
            ++answers;
            drainer.draining = true;
            drainer.drainBegun = Clock::now();
          }
        }
        if (open && drainer.sent < kFirst) {
          open = sendSome(drainer.socket, message, drainer.sent, kFirst - drainer.sent);
        } else if (open && drainer.draining) {
          open = sendSome(drainer.socket, message, drainer.sent, kDrip);
          if (drainer.sent == message.size()) drainer.sent = 0, drainer.draining = false;
        }
        if (!open) {
          ++closed;
          if (drainer.draining &&
              Clock::now() - drainer.drainBegun < std::chrono::milliseconds(1500)) {
            ++early;
          }
          reconnect(drainer);
        }
      }
      next += std::chrono::milliseconds(100);
      std::this_thread::sleep_until(std::max(next, Clock::now()));
    }
  }

  const std::string uri;
  const std::string message;
  std::vector<std::unique_ptr<Drainer>> drainers;
  std::mutex lock;
  std::condition_variable more;
  std::deque<Drainer*> toConnect;  // lock
  std::atomic<bool> stopping{false};
  std::atomic<int> answers{0}, closed{0}, early{0};
  std::vector<std::thread> connectors;
  std::vector<std::thread> workers;
};

// New connections, one every 250 ms from a thread of their own: each
// connects, shakes hands and makes one small call (the object store's
// heartbeat); counts those answered within 5 s, later, and not at all.
class NewConnections {
 public:
  explicit NewConnections(const std::string& uri) : uri(uri) {
    thread = std::thread([this] { run(); });
  }
  ~NewConnections() { stop(); }
  void stop() {
    stopping = true;
    if (thread.joinable()) thread.join();
  }
  void print() const {
    std::printf("draining     new connections' first small call: %d answered within 5 s, %d "
                "later, %d not at all; slowest answered %.2f s\n",
                quick.load(), late.load(), failed.load(), slowest.load());
  }

 private:
  void run() {
    for (Clock::time_point next = Clock::now(); !stopping;) {
      next += std::chrono::milliseconds(250);
      std::thread([this] { once(); }).detach();
      std::this_thread::sleep_until(next);
    }
    while (running.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  void once() {
    ++running;
    const Clock::time_point start = Clock::now();
    kobtest::RawSocket socket = rawPeer(uri, "binary");
    bool answered = false;
    if (socket.isOpen() && socket.send(zuviconntest::heartbeatCall("binary", 1))) {
      answered = zuviconntest::awaitLargeAnswer(socket, "binary", ~std::size_t(0), 20000)
                     .has_value();
    }
    const double took = secondsSince(start);
    if (!answered) {
      ++failed;
    } else {
      ++(took <= 5.0 ? quick : late);
      slowest = std::max(slowest.load(), took);
    }
    --running;
  }

  const std::string uri;
  std::atomic<bool> stopping{false};
  std::atomic<int> running{0}, quick{0}, late{0}, failed{0};
  std::atomic<double> slowest{0};
  std::thread thread;
};

// Honest client cores calling echo one call after another until stopped:
// a binary and a JSON one with 2 MiB and the default 5 s time-out, and
// three binary ones with 63 MiB and a 60 s time-out.
class HonestCallers {
 public:
  HonestCallers(const std::string& uri, int payloadId) {
    struct Kind {
      const char* encoding;
      std::size_t mebibytes;
      int timeoutMs;
    };
    std::vector<Kind> kinds{Kind{"binary", 2, 0}, Kind{"json", 2, 0}};
    for (int i = 0; i < 3; ++i) kinds.push_back(Kind{"binary", 63, 60000});
    for (const Kind& kind : kinds) {
      threads.emplace_back([this, uri, payloadId, kind] {
        run(uri, payloadId, kind.encoding, kind.mebibytes, kind.timeoutMs);
      });
    }
  }
  ~HonestCallers() { stop(); }
  void stop() {
    stopping = true;
    for (std::thread& thread : threads) {
      if (thread.joinable()) thread.join();
    }
  }
  void print() {
    std::lock_guard<std::mutex> guard(lock);
    for (const auto& [kind, outcome] : outcomes) {
      std::printf("draining     honest %s calls: %d answered (longest %.2f s), %d refused with an "
                  "error, %d failed otherwise\n",
                  kind.c_str(), outcome.answered, outcome.longest, outcome.refused,
                  outcome.failed);
    }
    for (const auto& [text, count] : failures) {
      std::printf("draining     %dx %s\n", count, text.c_str());
    }
  }

 private:
  struct Outcome {
    int answered = 0, refused = 0, failed = 0;
    double longest = 0;
  };
  void run(const std::string& uri, int payloadId, const std::string& encoding,
           std::size_t mebibytes, int timeoutMs) {
    std::unique_ptr<Client> client;
    const std::string kind = encoding + " " + std::to_string(mebibytes) + " MiB";
    const std::vector<std::uint8_t> data(mebibytes * kMiB - 4 * kKiB, 0x5a);
    while (!stopping) {
      // A client whose connection closed connects again.
      if (!client) client = std::make_unique<Client>(uri, payloadId, encoding, timeoutMs);
      std::string failure;
      const double took = client->echo(data, failure);
      // Timed out or closed: a failure; any other error the server's
      // refusal (its connection serves on).
      const bool failed = failure.find("timed out") != std::string::npos ||
                          failure.find("terminated") != std::string::npos ||
                          failure.find("abandoned") != std::string::npos;
      if (failed) client.reset();
      std::lock_guard<std::mutex> guard(lock);
      Outcome& outcome = outcomes[kind];
      if (failure.empty()) {
        ++outcome.answered;
        outcome.longest = std::max(outcome.longest, took);
      } else {
        ++(failed ? outcome.failed : outcome.refused);
        ++failures[kind + ": " + failure.substr(0, 160)];
      }
    }
  }

  std::atomic<bool> stopping{false};
  std::mutex lock;
  std::map<std::string, Outcome> outcomes;
  std::map<std::string, int> failures;
  std::vector<std::thread> threads;
};

// Threads that spin until stopped, standing in for other work on the
// machine.
class BusyLoops {
 public:
  explicit BusyLoops(int count) {
    for (int i = 0; i < count; ++i) {
      threads.emplace_back([this] {
        std::uint64_t spin = 0;
        while (!stopping.load(std::memory_order_relaxed)) {
          spin = spin + 1;
          asm volatile("" : "+r"(spin));  // kept: the loop is the work
        }
      });
    }
  }
  ~BusyLoops() {
    stopping = true;
    for (std::thread& thread : threads) thread.join();
  }

 private:
  std::atomic<bool> stopping{false};
  std::vector<std::thread> threads;
};

void draining(kobtest::PeerProcess& peer, int payloadId, int count, int busy, int seconds) {
  const pid_t pid = peer.pid();
  const double base = residentMiB(pid);
  BusyLoops loops(busy);
  MemoryWatch watch(pid);
  const Clock::time_point start = Clock::now();
  Drainers drainers(peer.uri(), echoCall("json", payloadId, 16 * kMiB - 64), count);
  std::printf("draining     %d JSON peers sending 128 KiB of a 16 MiB call, draining its rest at "
              "4.4 KB/s once given up (%d busy loops beside)\n",
              count, busy);
  std::fflush(stdout);
  {
    HonestCallers honestCallers(peer.uri(), payloadId);
    NewConnections newConnections(peer.uri());
    for (int at = 10; at <= seconds; at += 10) {
      std::this_thread::sleep_until(start + std::chrono::seconds(at));
      std::printf("draining     at %3d s: resident %.1f MiB, %.1f at most; %d given up, %d closes "
                  "(%d within 1.5 s of a drain's start)\n",
                  at, residentMiB(pid), watch.sofar(), drainers.givenUp(), drainers.closes(),
                  drainers.earlyCloses());
      std::fflush(stdout);
    }
    newConnections.stop();
    honestCallers.stop();
    newConnections.print();
    honestCallers.print();
  }
  drainers.stop();
  std::printf("draining     resident %.1f MiB before, %.1f at most\n", base, watch.peak());
}

}  // namespace

int main(int argc, char** argv) {
  kobtest::setUpTestProcess();
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  const std::string what = argc > 1 ? argv[1] : "quiet";
  // The counts in order, the words "text" and "json", and the peer program
  // (a path).
  std::vector<int> counts;
  bool text = false;
  std::string encoding = "binary";
  std::string program = ZUVI_CONNECTION_PEER;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "text") {
      text = true;
    } else if (arg == "json") {
      encoding = "json";
    } else if (arg.find('/') != std::string::npos) {
      program = arg;
    } else {
      counts.push_back(std::max(0, std::atoi(arg.c_str())));
    }
  }
  auto number = [&](std::size_t index, int fallback) {
    return counts.size() > index ? counts[index] : fallback;
  };
  kobtest::PeerProcess peer(program);
  const int payloadId = bench::payloadObjectId(peer.uri());
  if (what == "quiet") {
    quiet(peer, payloadId, number(0, 1150));
  } else if (what == "moving") {
    moving(peer, payloadId, number(0, 128), number(1, 32));
  } else if (what == "resident") {
    resident(peer, payloadId, number(0, 1500));
  } else if (what == "trickling") {
    trickling(peer, payloadId, number(0, 1100));
  } else if (what == "draining") {
    draining(peer, payloadId, number(0, 6000), number(1, 0), number(2, 60));
  } else if (what == "honest" && !counts.empty()) {
    honest(peer, payloadId, number(0, 16), std::size_t(number(1, 63)), text, encoding);
  } else if (what == "honest") {
    honest(peer, payloadId, 16, 63, text, encoding);
    kobtest::PeerProcess second(program);
    honest(second, bench::payloadObjectId(second.uri()), 40, 32, text, encoding);
  } else {
    std::fprintf(stderr, "usage: peerload_bench quiet|moving|resident|trickling|draining|honest "
                         "COUNTS... [text] [json] [PEER PROGRAM]\n");
    return 2;
  }
  return 0;
}
