// The makers of connections and the resolution of incoming handshakes.
//
// IConnectionFactory turns a channel whose handshake succeeded into a
// connection (a packet connection, or one half of a forwarding pair);
// handshakes are handed one and call it once. IConnectionFactoryResolver is
// what the connection handshake thread asks about an incoming request or a
// gateway join; the connection store implements it.
#ifndef ZUVI_SRC_CORE_CONNECTIONFACTORY_H_
#define ZUVI_SRC_CORE_CONNECTIONFACTORY_H_

#include <string>
#include <vector>

#include "common/refcnt.h"
#include "common/smartptr.h"
#include "zuvi/export.h"

namespace net {
class IChannel;
}

namespace ZUVI {

class BaseConnection;
struct ResourceResult;

class ZUVI_EXPORT IConnectionFactory : public virtual Common::IRefCnt {
 public:
  // The connection for `channel` after a successful handshake (passive:
  // this side accepted the channel), which the caller makes the channel's
  // handler; null leaves the channel with its handshake. `encoding` is the
  // agreed packet encoding, `resource` the resource the connection carries.
  virtual Common::SmartPtr<BaseConnection> createConnection(net::IChannel* channel, bool passive,
                                                            const char* encoding,
                                                            const char* resource) = 0;

 protected:
  ~IConnectionFactory() override;
};

class ZUVI_EXPORT IConnectionFactoryResolver : public virtual Common::IRefCnt {
 public:
  // What a request for `resource` with the peer's `encodings` gets. Code 0
  // fills `factory` with the maker of the connection; exceptions are turned
  // into code -1 with their text.
  virtual ResourceResult resolveConnectionFactory(
      net::IChannel* channel, const char* resource, const std::vector<std::string>& encodings,
      Common::SmartPtr<IConnectionFactory>& factory) = 0;
  // Joins a parked request with the channel of the child that provided it:
  // a forwarding pair whose master serves the requester's channel (kept by
  // the store) and whose slave serves the provider's; each factory yields
  // its side's half.
  virtual void createForwardConnection(net::IChannel* requester, const char* resource,
                                       net::IChannel* provider,
                                       Common::SmartPtr<IConnectionFactory>& requesterFactory,
                                       Common::SmartPtr<IConnectionFactory>& providerFactory) = 0;

 protected:
  ~IConnectionFactoryResolver() override;
};

}  // namespace ZUVI

#endif  // ZUVI_SRC_CORE_CONNECTIONFACTORY_H_
