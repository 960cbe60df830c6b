// The resource resolution of the test peer: the empty resource and "/hop/0"
// are accepted, "/hop/<n>" is redirected to "/hop/<n-1>" of the same
// listen service, "/relay" is relayed through this process to the relay
// target, "/block" waits until released, everything else is refused with
// 404.
#ifndef ZUVI_TESTS_CONNECTION_SUPPORT_PEERRESOLVER_H_
#define ZUVI_TESTS_CONNECTION_SUPPORT_PEERRESOLVER_H_

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "zuvi/resourceresolver.h"

namespace zuviconntest {

class PeerResolver : public ZUVI::IResourceResolver {
 public:
  void resolve(ZUVI::ICore* core, net::IChannel* channel, const char* resource,
               const std::vector<std::string>& encodings, ZUVI::IResolveResult* result) override;

  // The URI redirections point to (a listen service's local URI).
  void setBase(const std::string& uri);
  // Where "/relay" requests are relayed to.
  void setRelayTarget(const std::string& uri);
  // Lets every blocked and later "/block" request through.
  void release();
  // Waits until a "/block" request is being resolved.
  void awaitBlocked();

 private:
  std::mutex mutex;
  std::condition_variable changed;
  std::string base;
  std::string relayTarget;
  bool released = false;
  int blocked = 0;
};

}  // namespace zuviconntest

#endif  // ZUVI_TESTS_CONNECTION_SUPPORT_PEERRESOLVER_H_
