// ZUVI::ActiveConnectionHandshake: the connecting side of the handshake.
//
// The connection store makes one per connection attempt and passes it to the
// transport's connect as the channel's first handler; the connecting thread
// then calls negotiateConnection (a client) or provideConnection (a child
// registering at its parent's gateway), which sends the message and blocks
// until the answer has been handled or ConnectTimeout has passed. On an
// accepting result the factory makes the connection (passive false) on the
// reactor thread and it becomes the channel's handler before the caller
// wakes. The handshake never closes the channel: after any other outcome
// the caller does. Logger "ZUVI.Core.ActiveConnectionHandshake".
#ifndef ZUVI_SRC_HANDSHAKE_ACTIVECONNECTIONHANDSHAKE_H_
#define ZUVI_SRC_HANDSHAKE_ACTIVECONNECTIONHANDSHAKE_H_

#include <string>
#include <vector>

#include "common/smartptr.h"
#include "core/connectionfactory.h"
#include "ferrox2/channel.h"
#include "handshake/connectionhandshakebase.h"
#include "zuvi/config.h"
#include "zuvi/export.h"

namespace ZUVI {

class ZUVI_EXPORT ActiveConnectionHandshake : public virtual ConnectionHandshakeBase {
 public:
  explicit ActiveConnectionHandshake(IConfig* config);

  // Sends a request for `resource` offering `encodings` (in preference
  // order) and returns the outcome: {0, encoding} (the factory has made the
  // connection, or returned null), {1, URI}, {-10, message, code} for an
  // error answer, -2 "timeout expired", or the local failure (-3, -4, -6,
  // -7; -1 with its text when the factory raised).
  ResourceResult negotiateConnection(net::IChannel* channel, IConnectionFactory* factory,
                                     const char* resource,
                                     const std::vector<std::string>& encodings);
  // The same with a provide of the cookie `service`.
  ResourceResult provideConnection(net::IChannel* channel, IConnectionFactory* factory,
                                   const char* service, const std::vector<std::string>& encodings,
                                   const std::vector<std::string>& redirects);

  // Hooks.
  void onHandleResult(const ResourceResult& result) override;
  void onHandleRequest(const std::string& resource,
                       const std::vector<std::string>& encodings) override;
  void onHandleProvide(const std::string& service, const std::vector<std::string>& encodings,
                       const std::vector<std::string>& redirects) override;

 protected:
  ~ActiveConnectionHandshake() override;

 private:
  // Sends what `sendMessage` puts in the buffer and waits. Lock held.
  template <typename SendMessage>
  ResourceResult runHandshake(net::IChannel* channel, IConnectionFactory* factory,
                              const char* resource, SendMessage sendMessage);

  Common::SmartPtr<IConfig> config;
  Common::SmartPtr<net::IChannel> channel;  // dropped once the answer is handled
  Common::SmartPtr<IConnectionFactory> factory;
  bool done = false;
  bool timedOut = false;
  ResourceResult result;
  std::string resource;  // the resource asked for, or the cookie provided
};

}  // namespace ZUVI

#endif  // ZUVI_SRC_HANDSHAKE_ACTIVECONNECTIONHANDSHAKE_H_
