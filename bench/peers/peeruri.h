// How the server programs of the peer benchmark say where they listen: each
// prints "tcp://127.0.0.1:<port>" on a line of its own (as the library's
// test peer does, so that one launcher starts them all), then serves until
// it reads "quit" or its input ends.
#ifndef BENCH_PEERS_PEERURI_H_
#define BENCH_PEERS_PEERURI_H_

#include <string>

namespace bench {

// Prints the URI of `port` on standard output and returns when standard
// input says "quit" or ends.
void announceAndServe(unsigned short port);

// The port of a URI that announceAndServe printed; throws
// std::invalid_argument for anything else.
unsigned short portOf(const std::string& uri);

}  // namespace bench

#endif  // BENCH_PEERS_PEERURI_H_
