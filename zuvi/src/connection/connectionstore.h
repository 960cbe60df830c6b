// ZUVI::ConnectionStore: the network side of one core.
//
// Owns the network module with its reactor and channel factory, keeps the
// registered packet protocols, the open connections (keyed by the remote
// URI they report) and the listen services (keyed by their local URI),
// makes client connections (cached per target, following up to four
// redirections), registers a child process at its parent's gateway, and
// creates the connection handshake thread on demand. It is the resolver the
// handshake thread asks about incoming requests. Logger
// "ZUVI.Core.ConnectionStore".
//
// The store lock guards the maps, the reactor and channel factory members
// and the handshake-thread member only; it is never held across a network
// call, a handshake, a close or a join. A
// connection leaves the map only through its own removeConnection.
#ifndef ZUVI_SRC_CONNECTION_CONNECTIONSTORE_H_
#define ZUVI_SRC_CONNECTION_CONNECTIONSTORE_H_

#include <map>
#include <string>
#include <vector>

#include "common/conditionvariable.h"
#include "common/lock.h"
#include "common/smartptr.h"
#include "connection/netmodule.h"
#include "core/baseconnection.h"
#include "core/connectionfactory.h"
#include "core/coreparts.h"
#include "dispatch/packetdispatcher.h"
#include "ferrox-dev/uri.h"
#include "ferrox2/channelfactory.h"
#include "ferrox2/reactor.h"
#include "zuvi/export.h"

namespace ZUVI {

class ActiveConnectionHandshake;
class Connection;
class ConnectionHandshakeThread;
class ConnectionService;
class ForwardConnection;
class IConfig;
class IResourceResolver;
class PacketDispatcher;

class ZUVI_EXPORT ConnectionStore : public ConnectionStoreBase, public IConnectionFactoryResolver {
 public:
  // Makes packet connections for a handshake that succeeded.
  class StandardConnectionFactory : public IConnectionFactory {
   public:
    explicit StandardConnectionFactory(ConnectionStore* store);
    Common::SmartPtr<BaseConnection> createConnection(net::IChannel* channel, bool passive,
                                                      const char* encoding,
                                                      const char* resource) override;
    // The connection made last, else null.
    Common::SmartPtr<Connection> getMade();

   private:
    Common::SmartPtr<ConnectionStore> store;
    Common::Lock lock;
    Common::SmartPtr<Connection> made;  // lock
  };

  // The outgoing side of a relay: makes a forwarding pair between the
  // requester's channel (master) and the new channel (slave).
  class ForwardConnectionFactory : public IConnectionFactory {
   public:
    ForwardConnectionFactory(ConnectionStore* store, net::IChannel* requester);
    Common::SmartPtr<BaseConnection> createConnection(net::IChannel* channel, bool passive,
                                                      const char* encoding,
                                                      const char* resource) override;
    // The master half once made, else null.
    Common::SmartPtr<ForwardConnection> getMaster();

   private:
    Common::SmartPtr<ConnectionStore> store;
    Common::SmartPtr<net::IChannel> requester;
    Common::Lock lock;
    Common::SmartPtr<ForwardConnection> master;  // lock
  };

  // Hands out one forwarding half that exists already.
  class ProxyConnectionFactory : public IConnectionFactory {
   public:
    explicit ProxyConnectionFactory(ForwardConnection* connection);
    Common::SmartPtr<BaseConnection> createConnection(net::IChannel* channel, bool passive,
                                                      const char* encoding,
                                                      const char* resource) override;

   private:
    Common::SmartPtr<ForwardConnection> connection;
  };

  // resolver null: the default resolution. Loads nothing yet.
  ConnectionStore(ICore* core, IConfig* config, PacketDispatcher* dispatcher,
                  IResourceResolver* resolver);
  // Another network module file (tests).
  ConnectionStore(ICore* core, IConfig* config, PacketDispatcher* dispatcher,
                  IResourceResolver* resolver, const std::string& moduleFile,
                  const std::string& moduleDirectory);

  // ConnectionStoreBase
  void registerPacketProtocol(IPacketProtocol* protocol) override;
  Common::SmartPtr<IPacketProtocol> getPacketProtocol(const char* name) override;
  void startup() override;
  void shutdown(bool graceful) override;
  Common::SmartPtr<PacketConnection> obtainConnection(const char* uri, const char* option) override;
  void provideConnection(const char* cookie, const char* gatewayURI, const char* option) override;
  IConnectionService* startListenService(const char* bindURI, const char* option) override;
  IConnectionService* getListenService(const char* uri) override;
  void stopListenServices() override;

  // IConnectionFactoryResolver
  ResourceResult resolveConnectionFactory(net::IChannel* channel, const char* resource,
                                          const std::vector<std::string>& encodings,
                                          Common::SmartPtr<IConnectionFactory>& factory) override;
  void createForwardConnection(net::IChannel* requester, const char* resource,
                               net::IChannel* provider,
                               Common::SmartPtr<IConnectionFactory>& requesterFactory,
                               Common::SmartPtr<IConnectionFactory>& providerFactory) override;

  // The client connection to `uri`, cached or new (a counted reference; null
  // when the entry is not a packet connection).
  Common::SmartPtr<Connection> obtain(const char* uri, const char* option);
  // The outgoing half of a relay this process performs for `requester`:
  // returns the encoding the target chose and sets `factory` to the maker
  // of the requester's forwarding half.
  std::string createRedirectConnection(net::IChannel* requester,
                                       const std::vector<std::string>& encodings,
                                       const char* targetURI, const char* option,
                                       Common::SmartPtr<IConnectionFactory>& factory);

  // InvalidUseException "uri '<uri>' already exists in map" for a taken key.
  void storeConnection(BaseConnection* connection);
  // Removes the entry under the connection's key if it is this connection.
  void removeConnection(BaseConnection* connection);
  void storeConnectionService(ConnectionService* service);
  void removeConnectionService(ConnectionService* service);
  // The cached connection for `uri`, or null.
  Common::SmartPtr<BaseConnection> getConnection(const net::URI& uri);
  int getConnectionCount();
  // Closes every stored connection and waits until they have left the map.
  void closeConnections(bool graceful);
  // The handshake thread, created and started on first use.
  Common::SmartPtr<ConnectionHandshakeThread> getConnectionHandshakeThread();
  // The service with exactly that local URI (a counted reference), or null.
  Common::SmartPtr<ConnectionService> findListenService(const char* uri);

  ICore* getCore() const { return core.get(); }
  IConfig* getConfig() const { return config.get(); }
  PacketDispatcher* getDispatcher() const { return dispatcher.get(); }
  // The encodings offered to peers: every registered protocol's name, in
  // ascending order.
  std::vector<std::string> offeredEncodings();

 protected:
  ~ConnectionStore() override;

 private:
  // One connection attempt: the channel and the handshake that is its
  // first handler.
  struct Attempt {
    Common::SmartPtr<ActiveConnectionHandshake> handshake;
    Common::SmartPtr<net::IChannel> channel;
  };
  // Logs the attempt to reach `target` and connects to `address`.
  Attempt connectTo(const std::string& target, const std::string& scheme,
                    const std::string& address, const char* option);
  // After an attempt that was not accepted: closes its channel; a redirect
  // moves `uri` to the new target and counts it (at the limit, WARN
  // `limitWarning` and InternalException); every other outcome throws.
  void followRedirect(net::IChannel* channel, const ResourceResult& result,
                      const std::string& target, net::URI& uri, int& redirects,
                      const char* limitWarning);
  // The reactor and the channel factory, taken under the lock.
  struct Network {
    Common::SmartPtr<net::IReactor> reactor;
    Common::SmartPtr<net::IChannelFactory> factory;
  };
  Network network();
  // The transport of `scheme`, which `io` keeps; InvalidUseException when
  // there is none.
  net::ITransportProtocol* transportFor(const Network& io, const std::string& scheme);

  net::Module module;                                     // destroyed last
  Common::SmartPtr<net::IReactor> reactor;                // lock
  Common::SmartPtr<net::IChannelFactory> channelFactory;  // lock
  Common::SmartPtr<ICore> core;
  Common::SmartPtr<IConfig> config;
  Common::SmartPtr<PacketDispatcher> dispatcher;
  Common::SmartPtr<IResourceResolver> resolver;
  Common::SmartPtr<ConnectionHandshakeThread> handshakeThread;  // lock
  Common::Lock lock;
  Common::ConditionVariable changed;  // signalled when an entry leaves a map
  std::map<std::string, Common::SmartPtr<IPacketProtocol>> protocols;   // lock
  std::map<std::string, Common::SmartPtr<BaseConnection>> connections;  // lock
  std::map<std::string, Common::SmartPtr<ConnectionService>> services;  // lock
};

}  // namespace ZUVI

#endif  // ZUVI_SRC_CONNECTION_CONNECTIONSTORE_H_
