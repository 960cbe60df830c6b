// Two-way calls of Payload::echo to a peer process, measured: what the
// connection benchmark and the crash-reporting benchmark share.
#ifndef BENCH_CONNECTION_TWOWAYCALLS_H_
#define BENCH_CONNECTION_TWOWAYCALLS_H_

#include <cstddef>
#include <functional>
#include <string>

namespace bench {

struct Figures {
  double perSecond = 0;
  double medianMicros = 0;
  double p99Micros = 0;
};

// Runs `callers` threads, each repeating the round trip that make(caller)
// returns, for `seconds`, after fifty round trips each to warm up.
Figures measure(int callers, double seconds,
                const std::function<std::function<void()>(int)>& make);

// The object id of "Payload" in the peer at `peerURI`.
int payloadObjectId(const std::string& peerURI);

// Calls of Payload::echo with `size` bytes in `encoding` ("binary" or
// "json", the only one the client cores offer), each caller with a core and
// connection of its own.
Figures echoCalls(const std::string& peerURI, int payloadId, std::size_t size, int callers,
                  double seconds, const std::string& encoding);

}  // namespace bench

#endif  // BENCH_CONNECTION_TWOWAYCALLS_H_
