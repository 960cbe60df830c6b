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
//   honest CLIENTS MIB
//                   CLIENTS raw binary clients each send one call of echo
//                   with MIB MiB at once and read its answer (5 minutes at
//                   most); prints how many were answered, refused (and
//                   why, once for each kind of refusal: a call refused in
//                   service, a message given up while it waited for room),
//                   closed or left without an answer, when the last
//                   answer came, and the peer process's resident memory at
//                   its highest; without counts, 16 of 63 MiB, then 40 of
//                   32 MiB, each against a peer process of its own
//
//   peerload_bench quiet|moving|resident|trickling|honest COUNTS... [PEER PROGRAM]
//                   (defaults: quiet 1150; moving 128 32; resident 1500;
//                   trickling 1100)
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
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
  kobtest::RawSocket peer;
  try {
    peer = kobtest::RawSocket::connectTo(uri);
  } catch (const std::exception&) {
    return peer;
  }
  if (sendBuffer > 0) ::setsockopt(peer.fd(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof(int));
  const std::string accepted = zuvitest::handshakeAccepted(encoding);
  if (!peer.send(zuvitest::handshakeRequest(encoding)) ||
      peer.receive(accepted.size(), 10000) != accepted) {
    peer.close();
  }
  return peer;
}

// Sends what it can of `bytes` without waiting; false once the peer closed
// or reset the connection.
bool sendSome(kobtest::RawSocket& peer, const std::string& bytes, std::size_t& sent,
              std::size_t most) {
  const std::size_t end = std::min(bytes.size(), sent + most);
  while (sent < end) {
    const ssize_t put =
        ::send(peer.fd(), bytes.data() + sent, end - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (put > 0) {
      sent += std::size_t(put);
      continue;
    }
    return put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
  }
  return true;
}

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
    const int threads = std::max(1, std::min(8, count / 64 + 1));
    for (int t = 0; t < threads; ++t) {
      const int from = count * t / threads, to = count * (t + 1) / threads;
      workers.emplace_back([this, from, to] { run(from, to); });
    }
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

// Honest clients that each send one large call at once and read their
// answers, each from a thread of its own.
void honest(kobtest::PeerProcess& peer, int payloadId, int count, std::size_t mebibytes) {
  using Tables = zuviconntest::PayloadTables;
  const std::size_t size = mebibytes * kMiB - 4 * kKiB;
  const std::string call = zuviconntest::callPacket(
      "binary", payloadId, Tables::echo.methodId, Tables::echo.methodName, 3,
      [&](ZUVI::IPacketInserter& arguments) {
        arguments.pushFieldNames(Tables::echo_arguments);
        arguments.insertByteVector(0, std::vector<std::uint8_t>(size, 0x6b));
        arguments.popFieldNames();
      });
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
      kobtest::RawSocket socket = rawPeer(peer.uri(), "binary");
      std::optional<ZUVI::DispatchInfoHack> answer;
      if (socket.isOpen() && socket.sendFor(call, 300000) == call.size()) {
        answer = zuviconntest::awaitLargeAnswer(socket, "binary", size, 300000);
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
  std::printf("honest       %d binary clients each calling echo with %zu MiB at once: %d answered, "
              "%d refused, %d closed, %d without an answer; the last answer at %.1f s; resident "
              "%.1f MiB before, %.1f at most\n",
              count, mebibytes, answered.load(), refused.load(), closed.load(), silent.load(),
              last.load(), base, watch.peak());
  for (const auto& refusal : refusals) {
    std::printf("honest       refused: %s\n", refusal.second.c_str());
  }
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

}  // namespace

int main(int argc, char** argv) {
  kobtest::setUpTestProcess();
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  const std::string what = argc > 1 ? argv[1] : "quiet";
  auto number = [&](int index, int fallback) {
    return argc > index ? std::max(0, std::atoi(argv[index])) : fallback;
  };
  const int programArg = what == "moving" || what == "honest" ? 4 : 3;
  const std::string program = argc > programArg ? argv[programArg] : ZUVI_CONNECTION_PEER;
  kobtest::PeerProcess peer(program);
  const int payloadId = bench::payloadObjectId(peer.uri());
  if (what == "quiet") {
    quiet(peer, payloadId, number(2, 1150));
  } else if (what == "moving") {
    moving(peer, payloadId, number(2, 128), number(3, 32));
  } else if (what == "resident") {
    resident(peer, payloadId, number(2, 1500));
  } else if (what == "trickling") {
    trickling(peer, payloadId, number(2, 1100));
  } else if (what == "honest" && argc > 3) {
    honest(peer, payloadId, number(2, 16), std::size_t(number(3, 63)));
  } else if (what == "honest") {
    honest(peer, payloadId, 16, 63);
    kobtest::PeerProcess second(program);
    honest(second, bench::payloadObjectId(second.uri()), 40, 32);
  } else {
    std::fprintf(stderr, "usage: peerload_bench quiet|moving|resident|trickling|honest COUNTS...\n");
    return 2;
  }
  return 0;
}
