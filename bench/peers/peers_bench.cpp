// Our calls beside the products people compare them with: the same echo of
// a byte vector over loopback TCP, each caller on a connection of its own,
// served by a process per kind of server:
//   plain TCP   a length-prefixed echo on blocking sockets (the floor),
//   binary      the library's peer (Payload::echo) in the binary encoding,
//   JSON        the same peer in the JSON encoding,
//   Ice         ZeroC Ice, where its development packages were installed,
//   gRPC        gRPC, likewise.
// 64-byte and 64 KiB payloads, 1, 4, 16 and 64 callers. Each round measures
// every cell once for every server, in an order that turns from round to
// round; each figure is from the round with the median calls per second.
// Prints calls per second with the ratios of binary and JSON to Ice and
// gRPC, then the median and 99th-percentile latency, as Markdown tables.
//
//   peers_bench [seconds per measurement, default 0.5] [rounds, default 5]

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "echocalls.h"
#include "testing/logsetup.h"
#include "testing/peerprocess.h"
#include "twowaycalls.h"

namespace {

// The library's peer and the Ice server get this many threads to serve calls.
constexpr int kServerThreads = 16;

using Calls = std::function<bench::Figures(std::size_t size, int callers, double seconds)>;

struct Server {
  std::string name;
  Calls calls;  // empty where this kind of server was not built
};

struct Cell {
  std::size_t size;
  int callers;
};

std::string cellName(const Cell& cell) {
  return (cell.size < 1024 ? std::to_string(cell.size) + " B, "
                           : std::to_string(cell.size / 1024) + " KiB, ") +
         std::to_string(cell.callers) + (cell.callers == 1 ? " caller" : " callers");
}

// Markdown cells of numbers: "—" where there is nothing to show.
std::string number(double value) {
  if (value <= 0) return "—";
  char text[32];
  std::snprintf(text, sizeof(text), "%.0f", value);
  return text;
}
std::string ratio(double a, double b) {
  if (a <= 0 || b <= 0) return "—";
  char text[32];
  std::snprintf(text, sizeof(text), "%.2f", a / b);
  return text;
}
std::string latency(const bench::Figures& f) {
  if (f.perSecond <= 0) return "—";
  char text[48];
  std::snprintf(text, sizeof(text), "%.0f / %.0f", f.medianMicros, f.p99Micros);
  return text;
}

void row(const std::vector<std::string>& cells) {
  std::string line = "|";
  for (const std::string& c : cells) line += " " + c + " |";
  std::puts(line.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  kobtest::setUpTestProcess();
  const double seconds = argc > 1 ? std::atof(argv[1]) : 0.5;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;

  // Every server runs for the whole run, idle while the others are measured.
  std::vector<std::unique_ptr<kobtest::PeerProcess>> processes;
  auto start = [&](const char* path) {
    processes.push_back(std::make_unique<kobtest::PeerProcess>(path, kServerThreads));
    return processes.back()->uri();
  };
  const std::string plainURI = start(PEERS_PLAIN_SERVER);
  const std::string libraryURI = start(ZUVI_CONNECTION_PEER);
  const int payloadId = bench::payloadObjectId(libraryURI);

  std::vector<Server> servers;
  servers.push_back({"plain TCP", [&](std::size_t size, int callers, double s) {
                       return bench::plainEchoCalls(plainURI, size, callers, s);
                     }});
  for (const char* encoding : {"binary", "json"}) {
    servers.push_back({encoding == std::string("binary") ? "binary" : "JSON",
                       [&, encoding](std::size_t size, int callers, double s) {
                         return bench::echoCalls(libraryURI, payloadId, size, callers, s, encoding);
                       }});
  }
  std::string iceName = "ZeroC Ice";
  std::string grpcName = "gRPC";
#ifdef PEERS_WITH_ICE
  const std::string iceURI = start(PEERS_ICE_SERVER);
  iceName += " " + bench::iceVersion();
  servers.push_back({iceName, [&](std::size_t size, int callers, double s) {
                       return bench::iceEchoCalls(iceURI, size, callers, s);
                     }});
#else
  servers.push_back({iceName + " (not built)", {}});
#endif
#ifdef PEERS_WITH_GRPC
  const std::string grpcURI = start(PEERS_GRPC_SERVER);
  grpcName += " " + bench::grpcVersion();
  servers.push_back({grpcName, [&](std::size_t size, int callers, double s) {
                       return bench::grpcEchoCalls(grpcURI, size, callers, s);
                     }});
#else
  servers.push_back({grpcName + " (not built)", {}});
#endif
  enum { kPlain, kBinary, kJSON, kIce, kGRPC };

  std::vector<Cell> cells;
  for (std::size_t size : {std::size_t(64), std::size_t(64 * 1024)}) {
    for (int callers : {1, 4, 16, 64}) cells.push_back({size, callers});
  }
  // measured[cell][server]: one entry per round.
  std::vector<std::vector<std::vector<bench::Figures>>> measured(
      cells.size(), std::vector<std::vector<bench::Figures>>(servers.size()));
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t c = 0; c < cells.size(); ++c) {
      std::fprintf(stderr, "round %d of %d: %s\n", round + 1, rounds, cellName(cells[c]).c_str());
      for (std::size_t turn = 0; turn < servers.size(); ++turn) {
        const std::size_t s = (turn + static_cast<std::size_t>(round)) % servers.size();
        if (!servers[s].calls) continue;
        measured[c][s].push_back(servers[s].calls(cells[c].size, cells[c].callers, seconds));
      }
    }
  }
  std::vector<std::vector<bench::Figures>> result(cells.size(),
                                                  std::vector<bench::Figures>(servers.size()));
  for (std::size_t c = 0; c < cells.size(); ++c) {
    for (std::size_t s = 0; s < servers.size(); ++s) {
      if (!measured[c][s].empty()) result[c][s] = bench::median(measured[c][s]);
    }
  }

  std::printf("\nCalls per second, median of %d rounds of %.1f s, rounds interleaved\n\n", rounds,
              seconds);
  std::vector<std::string> header{""};
  for (const Server& server : servers) header.push_back(server.name);
  for (const char* r : {"binary ÷ Ice", "JSON ÷ Ice", "binary ÷ gRPC", "JSON ÷ gRPC"})
    header.push_back(r);
  row(header);
  row(std::vector<std::string>(header.size(), "---"));
  for (std::size_t c = 0; c < cells.size(); ++c) {
    const auto& r = result[c];
    std::vector<std::string> line{cellName(cells[c])};
    for (const bench::Figures& f : r) line.push_back(number(f.perSecond));
    line.push_back(ratio(r[kBinary].perSecond, r[kIce].perSecond));
    line.push_back(ratio(r[kJSON].perSecond, r[kIce].perSecond));
    line.push_back(ratio(r[kBinary].perSecond, r[kGRPC].perSecond));
    line.push_back(ratio(r[kJSON].perSecond, r[kGRPC].perSecond));
    row(line);
  }

  std::printf("\nLatency in µs, median / 99th percentile, of the same rounds\n\n");
  header.resize(servers.size() + 1);
  row(header);
  row(std::vector<std::string>(header.size(), "---"));
  for (std::size_t c = 0; c < cells.size(); ++c) {
    std::vector<std::string> line{cellName(cells[c])};
    for (const bench::Figures& f : result[c]) line.push_back(latency(f));
    row(line);
  }
  return 0;
}
