// The URI line of the peer benchmark's server programs (see peeruri.h).
#include "peeruri.h"

#include <iostream>
#include <stdexcept>

namespace bench {

namespace {
// One prefix serves both directions, so every line announceAndServe prints parses back through
// portOf.
const std::string kPrefix = "tcp://127.0.0.1:";
}  // namespace

void announceAndServe(unsigned short port) {
  // std::endl flushes, so a launcher reading the pipe sees the URI at once rather than when the
  // buffer fills.
  std::cout << kPrefix << port << std::endl;
  std::string line;
  // Lines other than "quit" are read and dropped; end of input also returns.
  while (std::getline(std::cin, line) && line != "quit") {
  }
}

unsigned short portOf(const std::string& uri) {
  if (uri.compare(0, kPrefix.size(), kPrefix) != 0)
    throw std::invalid_argument("not a peer URI: " + uri);
  std::size_t end = 0;
  const unsigned long port = std::stoul(uri.substr(kPrefix.size()), &end);
  if (port == 0 || port > 65535 || end != uri.size() - kPrefix.size()) {
    throw std::invalid_argument("not a peer URI: " + uri);
  }
  return static_cast<unsigned short>(port);
}

}  // namespace bench
