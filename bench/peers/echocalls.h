// The callers of the peer benchmark's echo, one function per kind of
// server: each runs `callers` threads, each on a connection (and, for the
// products, a client runtime) of its own, calling an echo of `size` bytes at
// the server whose URI its program printed, for `seconds` (see
// bench::measure). The library's own calls are bench::echoCalls.
#ifndef BENCH_PEERS_ECHOCALLS_H_
#define BENCH_PEERS_ECHOCALLS_H_

#include <cstddef>
#include <string>

#include "twowaycalls.h"

namespace bench {

// The length-prefixed echo of peers_plain_server.
Figures plainEchoCalls(const std::string& uri, std::size_t size, int callers, double seconds);

#ifdef PEERS_WITH_ICE
// Payload::echo of peers_ice_server, one communicator per caller.
Figures iceEchoCalls(const std::string& uri, std::size_t size, int callers, double seconds);
// The version of the Ice run time ("3.7.8").
std::string iceVersion();
#endif

#ifdef PEERS_WITH_GRPC
// Payload/Echo of peers_grpc_server, one channel per caller, none shared.
Figures grpcEchoCalls(const std::string& uri, std::size_t size, int callers, double seconds);
// The version of the gRPC run time ("1.51.1").
std::string grpcVersion();
#endif

}  // namespace bench

#endif  // BENCH_PEERS_ECHOCALLS_H_
