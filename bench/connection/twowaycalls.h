// Two-way calls of Payload::echo to a peer process, measured: what the
// connection benchmark and the crash-reporting benchmark share.
#ifndef BENCH_CONNECTION_TWOWAYCALLS_H_
#define BENCH_CONNECTION_TWOWAYCALLS_H_

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace bench {

struct Figures {
  double perSecond = 0;
  double medianMicros = 0;
  double p99Micros = 0;
};

// Runs `callers` threads, each repeating the round trip that make(caller)
// returns, for `seconds`. make() is called on this thread, once per caller,
// before any thread starts; each thread then warms up with fifty round trips
// of its own (fewer if they take more than a quarter second, at least one),
// and the clock starts when all of them have.
Figures measure(int callers, double seconds, const std::function<std::function<void()>(int)>& make);

// The figures of the round with the median calls per second (the upper one
// of an even count); `rounds` must not be empty.
Figures median(std::vector<Figures> rounds);

// The object id of "Payload" in the peer at `peerURI`.
int payloadObjectId(const std::string& peerURI);

// Calls of Payload::echo with `size` bytes in `encoding` ("binary" or
// "json", the only one the client cores offer), each caller with a core and
// connection of its own.
Figures echoCalls(const std::string& peerURI, int payloadId, std::size_t size, int callers,
                  double seconds, const std::string& encoding);

}  // namespace bench

#endif  // BENCH_CONNECTION_TWOWAYCALLS_H_
