// The resource resolution of the test peer.
#include "peerresolver.h"

#include <cstdlib>

namespace zuviconntest {

void PeerResolver::resolve(ZUVI::ICore*, net::IChannel* channel, const char* resource,
                           const std::vector<std::string>& encodings,
                           ZUVI::IResolveResult* result) {
  // A null resource counts as the empty one.
  const std::string path = resource != nullptr ? resource : "";
  if (path.empty() || path == "/hop/0") {
    result->accept(channel, encodings);
  } else if (path.rfind("/hop/", 0) == 0) {
    // The hop count follows the five characters of "/hop/". For example, "/hop/3" redirects to
    // base + "/hop/2", one step nearer the accepting "/hop/0".
    const int hops = std::atoi(path.c_str() + 5);
    std::string target;
    {
      // The base and the relay target are copied under the lock, and the answer is given after the
      // lock is released.
      std::lock_guard<std::mutex> guard(mutex);
      target = base + "/hop/" + std::to_string(hops - 1);
    }
    result->rejectRedirect(channel, target.c_str());
  } else if (path == "/relay") {
    std::string target;
    {
      std::lock_guard<std::mutex> guard(mutex);
      target = relayTarget;
    }
    result->acceptRedirect(channel, encodings, target.c_str(), nullptr);
  } else if (path == "/block") {
    // Counts itself as blocked and wakes awaitBlocked, then waits for release. The lock is dropped
    // before accepting.
    std::unique_lock<std::mutex> guard(mutex);
    ++blocked;
    changed.notify_all();
    changed.wait(guard, [this] { return released; });
    guard.unlock();
    result->accept(channel, encodings);
  } else {
    result->reject(channel, 404, ("resource '" + path + "' not found or accessible").c_str());
  }
}

void PeerResolver::setBase(const std::string& uri) {
  std::lock_guard<std::mutex> guard(mutex);
  base = uri;
}

void PeerResolver::setRelayTarget(const std::string& uri) {
  std::lock_guard<std::mutex> guard(mutex);
  relayTarget = uri;
}

void PeerResolver::release() {
  std::lock_guard<std::mutex> guard(mutex);
  released = true;
  changed.notify_all();
}

void PeerResolver::awaitBlocked() {
  std::unique_lock<std::mutex> guard(mutex);
  changed.wait(guard, [this] { return blocked > 0; });
}

}  // namespace zuviconntest
