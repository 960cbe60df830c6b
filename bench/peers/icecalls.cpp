// Calls of the echo served by ZeroC Ice (see echocalls.h).
#include <Ice/Ice.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "echo.h"
#include "echocalls.h"
#include "peeruri.h"

namespace bench {

// The communicators live outside the setup lambda so they outlast every call closure; they are
// destroyed only after measure has returned.
Figures iceEchoCalls(const std::string& uri, std::size_t size, int callers, double seconds) {
  const std::string proxy = "payload:tcp -h 127.0.0.1 -p " + std::to_string(portOf(uri));
  std::vector<std::shared_ptr<Ice::Communicator>> communicators;
  const Figures f = measure(callers, seconds, [&](int) {
    // Each caller gets a communicator of its own, so no two callers share an Ice run time or its
    // connection to the server.
    communicators.push_back(Ice::initialize());
    auto echo =
        Ice::uncheckedCast<peersbench::PayloadPrx>(communicators.back()->stringToProxy(proxy));
    auto data = std::make_shared<peersbench::Bytes>(size, Ice::Byte{0x5a});
    return [echo, data] {
      // Only the length of the answer is checked; a short or long reply aborts the process.
      if (echo->echo(*data).size() != data->size()) std::abort();
    };
  });
  for (auto& communicator : communicators) communicator->destroy();
  return f;
}

std::string iceVersion() { return ICE_STRING_VERSION; }

}  // namespace bench
