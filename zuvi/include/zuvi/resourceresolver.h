// The application's hook for incoming connection handshakes.
//
// When a peer's handshake request arrives, the listening core asks its
// IResourceResolver (the one passed to ICore::createInstance, or the default
// one, which accepts the empty resource and refuses every other) what the
// request gets. The resolver answers by calling exactly one operation of the
// IResolveResult it is handed; the last call made decides. Both run on the
// core's connection handshake thread.
#ifndef ZUVI_RESOURCERESOLVER_H_
#define ZUVI_RESOURCERESOLVER_H_

#include <string>
#include <vector>

#include "common/refcnt.h"
#include "zuvi/export.h"

namespace net {
class IChannel;
}

namespace ZUVI {

class ICore;
class ISpawnedProcess;

class ZUVI_EXPORT IResolveResult : public virtual Common::IRefCnt {
 public:
  // Accepts the request with the first of `encodings` (in their order) that
  // this process has registered. Throws InvalidUseException "none of the
  // encodings are allowed/available" when there is none.
  virtual void accept(net::IChannel* channel, const std::vector<std::string>& encodings) = 0;
  // Parks the request until the spawned child provides its connection
  // under its cookie; the two are then joined through this process.
  virtual void acceptSpawned(net::IChannel* channel, const std::vector<std::string>& encodings,
                             ISpawnedProcess* process) = 0;
  // Relays the request: this process connects to `targetURI` itself and
  // forwards the bytes both ways.
  virtual void acceptRedirect(net::IChannel* channel, const std::vector<std::string>& encodings,
                              const char* targetURI, const char* option) = 0;
  // Refuses the request; the peer receives `nativeCode` and `message`.
  virtual void reject(net::IChannel* channel, int nativeCode, const char* message) = 0;
  // Tells the peer to connect to `uri` instead.
  virtual void rejectRedirect(net::IChannel* channel, const char* uri) = 0;

 protected:
  ~IResolveResult() override;
};

class ZUVI_EXPORT IResourceResolver : public virtual Common::IRefCnt {
 public:
  // Decides what a request for `resource` (the text after the authority of
  // the URI the peer connected to; may be empty) gets. `encodings` are the
  // peer's, in the peer's order. May throw: the peer then receives error -1
  // with the exception's text.
  virtual void resolve(ICore* core, net::IChannel* channel, const char* resource,
                       const std::vector<std::string>& encodings, IResolveResult* result) = 0;

 protected:
  ~IResourceResolver() override;
};

}  // namespace ZUVI

#endif  // ZUVI_RESOURCERESOLVER_H_
