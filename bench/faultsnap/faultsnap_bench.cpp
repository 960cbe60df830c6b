// What linking faultsnap costs a served call: two-way binary calls of
// Payload::echo to two peer processes in the same run, the connection
// benchmark's peer (zuvi_connection_peer) and the same program linked with
// faultsnap (zuvi_connection_peer_faultsnap), whose dispatcher threads are
// equipped for faults. 64-byte and 64 KiB payloads, one caller and sixteen;
// the two peers take turns, the first of each round changing from round to
// round, and each figure is the median of its rounds. Prints calls per second and latencies of
// both, and the figure with faultsnap against the one without.
//
//   faultsnap_bench [seconds per run, default 2] [rounds, default 3]

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "testing/logsetup.h"
#include "testing/peerprocess.h"
#include "twowaycalls.h"

int main(int argc, char** argv) {
  kobtest::setUpTestProcess();
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;

  kobtest::PeerProcess without(ZUVI_CONNECTION_PEER, 16);
  kobtest::PeerProcess with(ZUVI_CONNECTION_PEER_FAULTSNAP, 16);
  const int withoutId = bench::payloadObjectId(without.uri());
  const int withId = bench::payloadObjectId(with.uri());

  std::printf("%-8s %-8s %14s %10s %10s %14s %10s %10s %9s\n", "payload", "callers", "without/s",
              "median us", "p99 us", "faultsnap/s", "median us", "p99 us", "ratio");
  for (std::size_t size : {std::size_t(64), std::size_t(64 * 1024)}) {
    for (int callers : {1, 16}) {
      std::vector<bench::Figures> plain;
      std::vector<bench::Figures> equipped;
      // Which peer goes first changes every round, so neither gains from
      // its place in the run.
      for (int round = 0; round < rounds; ++round) {
        for (int turn = 0; turn < 2; ++turn) {
          if ((round + turn) % 2 == 0) {
            plain.push_back(
                bench::echoCalls(without.uri(), withoutId, size, callers, seconds, "binary"));
          } else {
            equipped.push_back(
                bench::echoCalls(with.uri(), withId, size, callers, seconds, "binary"));
          }
        }
      }
      const bench::Figures a = bench::median(plain);
      const bench::Figures b = bench::median(equipped);
      std::printf("%-8zu %-8d %14.0f %10.1f %10.1f %14.0f %10.1f %10.1f %9.3f\n", size, callers,
                  a.perSecond, a.medianMicros, a.p99Micros, b.perSecond, b.medianMicros,
                  b.p99Micros, b.perSecond / a.perSecond);
    }
  }
  return 0;
}
