// ZUVI::ConnectionService: a listen service. The network module hands it
// every channel accepted on its bound address; it makes a passive handshake
// for each, which the store's handshake thread completes. Started, found
// and stopped by the connection store. Logger "ZUVI.Core.ConnectionService".
//
// The service lock is never held while the store lock is taken or the
// server is closed.
#ifndef ZUVI_SRC_CONNECTION_CONNECTIONSERVICEIMPL_H_
#define ZUVI_SRC_CONNECTION_CONNECTIONSERVICEIMPL_H_

#include <string>

#include "common/lock.h"
#include "common/smartptr.h"
#include "ferrox2/channel.h"
#include "ferrox2/channelhandler.h"
#include "zuvi/connectionservice.h"
#include "zuvi/export.h"

namespace ZUVI {

class ConnectionHandshakeThread;
class ConnectionStore;

class ZUVI_EXPORT ConnectionService : public IConnectionService, public net::IChannelAcceptor {
 public:
  ConnectionService(ConnectionStore* store, ConnectionHandshakeThread* thread);

  // IConnectionService
  const char* getLocalURI() override;
  void close() override;
  std::string object2uri(ISkeletonObject* skeleton) override;

  // net::IChannelAcceptor: a passive handshake for the channel, or null
  // (the channel is refused) once the service is closed. Channels come as
  // soon as the socket listens, also before setServer.
  net::IChannelHandler* accept(net::IChannel* channel) override;

  // Records the listening server and takes its URI as the local URI.
  void setServer(net::IChannelServer* server);

 protected:
  ~ConnectionService() override;

 private:
  Common::Lock lock;
  Common::SmartPtr<ConnectionStore> store;             // lock
  Common::SmartPtr<ConnectionHandshakeThread> thread;  // lock
  Common::SmartPtr<net::IChannelServer> server;        // lock
  std::string localURI;                                // set once, before the service is shared
};

}  // namespace ZUVI

#endif  // ZUVI_SRC_CONNECTION_CONNECTIONSERVICEIMPL_H_
