// Making channels: the channel factory of one set of socket options and the
// transports it offers.
#ifndef FERROX2_CHANNELFACTORY_H_
#define FERROX2_CHANNELFACTORY_H_

#include "common/refcnt.h"
#include "ferrox2/channel.h"
#include "ferrox2/channelhandler.h"
#include "ferrox2/export.h"
#include "ferrox2/reactor.h"

namespace net {

class FERROX2_API ITransportProtocol : public virtual Common::IRefCnt {
 public:
  // Connects to `address` (a URI text such as "tcp://host:port"), trying
  // every address the host resolves to in turn, and blocks the caller until
  // connected, or until `timeoutMs` milliseconds have passed for all
  // addresses together (0 or less: no limit but the system's own). The new
  // channel is served by `reactor` and `handler` (which may be null until
  // setHandler). `option` may be null; it is not interpreted. Throws
  // net::RuntimeException on unparsable or unresolvable addresses and when
  // no address accepts the connection in time ("Unable to connect to
  // '<address>': <reason>", the reason "Connection timed out" when the time
  // ran out). Name resolution itself is not bounded by `timeoutMs`.
  virtual IChannel* connect(IReactor* reactor, const char* address, IChannelHandler* handler,
                            const char* option, int timeoutMs) = 0;
  // The same without a limit of its own.
  IChannel* connect(IReactor* reactor, const char* address, IChannelHandler* handler,
                    const char* option) {
    return connect(reactor, address, handler, option, 0);
  }
};

class FERROX2_API IChannelFactory : public virtual Common::IRefCnt {
 public:
  // The transport of a URI scheme ("tcp"), or null when none is offered.
  // The factory keeps the transport alive.
  virtual ITransportProtocol* getTransportProtocol(const char* scheme) = 0;
  // Listens on `bindURI` ("tcp://host:port"; an empty host or "*" is every
  // interface, port 0 or none lets the system choose); every accepted
  // channel goes to `acceptor` on the thread that listens (the channel is
  // then served by the reactor thread the reactor chooses). `option` may be null;
  // it is not interpreted. Throws net::RuntimeException when the URI cannot
  // be used or the address cannot be bound ("Unable to listen on
  // '<bindURI>': <reason>").
  virtual IChannelServer* listen(IReactor* reactor, const char* bindURI, IChannelAcceptor* acceptor,
                                 const char* option) = 0;
};

}  // namespace net

#endif  // FERROX2_CHANNELFACTORY_H_
